// The forward-mode resolver: host names are resolved by three detached
// threads that call the blocking system resolver, so the main thread never
// waits; answers come back through a queue that the event-loop step drains.
// In front of the threads sits an answer cache (hash table, least-recently-
// used list, one fixed lifetime per answer) that only the main thread touches.
#pragma once

#include <cstdint>

#include "runtime/pool.h"
#include "runtime/queue.h"

// The lookup callback: a copy of the 4-byte IPv4 answer in network byte
// order (valid only during the call, meaningless when failed is set), the
// user data of the lookup and the failed flag (0 or 1).
typedef void (*DnsCallback)(const char *ipv4, void *userdata, int failed);

constexpr int DNS_CACHE_ENTRIES = 10000;  // cache size in forward mode with caching on
constexpr int DNS_CACHE_NAME_SIZE = 40;   // a cached name has at most 39 bytes
constexpr int DNS_NAME_SIZE = 254;        // a looked-up name has at most 253 bytes, as DNS allows
constexpr int DNS_THREADS = 3;
// What one thread's lookup may hold at once: its query socket, and the
// hosts file or the resolver configuration while it reads them.
constexpr int DNS_THREAD_DESCRIPTORS = 2;
constexpr int DNS_WORK_SIZE = 2048;       // gethostbyname_r work area of each thread

struct DnsCacheEntry {
    char name[DNS_CACHE_NAME_SIZE];  // not NUL-terminated; read with len
    int8_t len;
    char addr[4];    // IPv4, network byte order
    int32_t expiry;  // cached-clock second up to which the answer is valid
    DnsCacheEntry *hash_next;
    DnsCacheEntry *lru_prev;  // towards the oldest end
    DnsCacheEntry *lru_next;  // towards the newest end
};

struct DnsResolver {
    int32_t count;       // answers cached, the two list ends not counted
    int32_t maxentries;  // 0 or less: the cache is off
    Pool entrypool;      // DnsCacheEntry objects
    uint32_t tablesize;
    DnsCacheEntry **buckets;
    DnsCacheEntry *lru_head;  // oldest end: an entry that holds no answer
    DnsCacheEntry *lru_tail;  // newest end: an entry that holds no answer
    Queue requests;           // lookups waiting for a resolver thread
    Queue results;            // finished lookups waiting for the event-loop step
    Pool requestpool;         // DnsRequest records
    int32_t expires;          // lifetime of a cached answer, seconds
    int wakefd;               // the socket set's wake descriptor, -1 while none
};

struct DnsRequest {
    char name[DNS_NAME_SIZE];  // NUL-terminated
    int16_t len;
    char addr[4];  // the answer, IPv4, network byte order
    DnsCallback callback;
    uint8_t failed;
    uint8_t cached;
    void *userdata;
};

// wakefd: an eventfd that each thread's answer writes to, to end the wait of
// the event-loop step; -1 for none.
void dns_init(DnsResolver *resolver, int maxentries, int expires, int wakefd);
DnsRequest *dns_alloc_request(DnsResolver *resolver);
void dns_lookup(DnsResolver *resolver, DnsRequest *request);
int dns_getresults(DnsResolver *resolver, DnsRequest **results, int max);
void dns_free_request(DnsResolver *resolver, DnsRequest *request);
void dns_remove(DnsResolver *resolver, const char *name, int len);
