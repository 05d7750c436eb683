/*
 * Answers host-name lookups from a cache where it can and otherwise passes them to resolver
 * threads. dns_lookup puts a request on the results queue at once on a hit, or on the requests
 * queue, from which dns_thread takes it, fills in the answer and moves it to results.
 * dns_getresults drains that queue and stores fresh answers in the cache. The threads touch the
 * queues, the wake descriptor and the request they hold, never the cache, which therefore has no
 * lock. A cached entry is always in one hash chain and in the age list, and both must change
 * together.
 */
#include "net/dns.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/conf.h"
#include "runtime/currenttime.h"

// Reducing at each step keeps h below tablesize. With tablesize 10001, "a" gives 31 * 53 + 97 =
// 1740, and "ab" gives (31 * 1740 + 98) % 10001 = 4033.
static uint32_t hash_item(const char *name, int len, uint32_t tablesize)
{
    uint32_t h = 53;
    for (int i = 0; i < len; i++)
        h = (31u * h + static_cast<uint32_t>(static_cast<int8_t>(name[i]))) % tablesize;
    return h % tablesize;
}

static int same_name(const DnsCacheEntry *entry, const char *name, int len)
{
    if (entry->len != len)
        return 0;
    for (int i = 0; i < len; i++)
        if (tolower(static_cast<unsigned char>(entry->name[i])) !=
            tolower(static_cast<unsigned char>(name[i])))
            return 0;
    return 1;
}

// Finds a cached name whatever its expiry; names compare without regard to case.
static DnsCacheEntry *hashtable_lookup(DnsResolver *resolver, const char *name, int len)
{
    DnsCacheEntry *entry = resolver->buckets[hash_item(name, len, resolver->tablesize)];
    while (entry != nullptr && !same_name(entry, name, len))
        entry = entry->hash_next;
    return entry;
}

// Links the entry in just before the tail, as the newest. The two list ends are real entries, so
// no neighbour is ever null.
static void lru_addItem(DnsResolver *resolver, DnsCacheEntry *entry)
{
    DnsCacheEntry *newest = resolver->lru_tail->lru_prev;
    entry->lru_prev = newest;
    entry->lru_next = resolver->lru_tail;
    newest->lru_next = entry;
    resolver->lru_tail->lru_prev = entry;
}

static void lru_removeItem(DnsCacheEntry *entry)
{
    entry->lru_prev->lru_next = entry->lru_next;
    entry->lru_next->lru_prev = entry->lru_prev;
}

// Takes the entry out of both structures but does not free it: the caller frees or reuses it. The
// name and len must still be intact, since the bucket is computed from them again.
static void dns_remove_entry(DnsResolver *resolver, DnsCacheEntry *entry)
{
    lru_removeItem(entry);
    // Following the address of the link, not the entry, makes the first entry of a chain no
    // special case.
    DnsCacheEntry **link = &resolver->buckets[hash_item(entry->name, entry->len, resolver->tablesize)];
    while (*link != nullptr && *link != entry)
        link = &(*link)->hash_next;
    if (*link == entry)
        *link = entry->hash_next;
    entry->hash_next = nullptr;
    resolver->count--;
}

// The smallest n >= entries that is odd and free of the factors 3 and 5.
static uint32_t table_size(int entries)
{
    uint32_t n = static_cast<uint32_t>(entries);
    // For example, 10000 gives 10001, while 24 goes past 25, 26, 27 and 28 to 29.
    while (n % 2 == 0 || n % 3 == 0 || n % 5 == 0)
        n++;
    return n;
}

static DnsCacheEntry *new_list_end(DnsResolver *resolver)
{
    DnsCacheEntry *entry = static_cast<DnsCacheEntry *>(pool_alloc(&resolver->entrypool));
    memset(entry, 0, sizeof *entry);
    return entry;
}

static void *dns_thread(void *arg)
{
    DnsResolver *resolver = static_cast<DnsResolver *>(arg);
    // The disposition holds for the whole process, not just this thread.
    signal(SIGPIPE, SIG_IGN);
    char *work = static_cast<char *>(heap_alloc(DNS_WORK_SIZE));
    for (;;) {
        DnsRequest *request = static_cast<DnsRequest *>(queue_remove_wait(&resolver->requests));
        hostent host;
        hostent *result = nullptr;
        int herrno = 0;
        memset(&host, 0, sizeof host);
        memset(work, 0, DNS_WORK_SIZE);
        // The addresses in the result point into work, so the answer is copied out before the next
        // round clears it. An answer too large for work returns an error and counts as failed.
        int rc = gethostbyname_r(request->name, &host, work, DNS_WORK_SIZE, &result, &herrno);
        if (rc != 0 || result == nullptr || result->h_addr_list == nullptr ||
            result->h_addr_list[0] == nullptr) {
            memset(request->addr, 0, sizeof request->addr);
            request->failed = 1;
        } else {
            memcpy(request->addr, result->h_addr_list[0], sizeof request->addr);
            if (request->addr[0] == 0)
                request->failed = 1;
        }
        // From here the request belongs to the main thread, which may free it at any moment; it
        // must not be touched again.
        queue_add(&resolver->results, request);
        // After the add: a step that the write wakes finds the answer.
        if (resolver->wakefd >= 0)
            eventfd_write(resolver->wakefd, 1);
    }
    return nullptr;
}

static void start_threads(DnsResolver *resolver)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int started = 0;
    for (int i = 0; i < DNS_THREADS; i++) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, dns_thread, resolver) == 0)
            started++;
    }
    pthread_attr_destroy(&attr);
    // Fewer threads only resolve more slowly; with none, no lookup would end.
    if (started == 0) {
        fprintf(stderr, "quendril: cannot start the resolver threads\n");
        exit(1);
    }
}

void dns_init(DnsResolver *resolver, int maxentries, int expires, int wakefd)
{
    resolver->count = 0;
    resolver->wakefd = wakefd;
    resolver->expires = expires;
    resolver->maxentries = maxentries;
    queue_init(&resolver->requests, Config.maxfds / 2);
    queue_init(&resolver->results, Config.maxfds / 2);
    pool_init(&resolver->requestpool, sizeof(DnsRequest), Config.maxfds / 3);
    // With the cache off these fields stay unset, so the functions that use the cache test
    // maxentries first.
    if (maxentries > 0) {
        pool_init(&resolver->entrypool, sizeof(DnsCacheEntry), (2 * maxentries) / 3);
        resolver->tablesize = table_size(maxentries);
        resolver->buckets = static_cast<DnsCacheEntry **>(
            heap_calloc(resolver->tablesize, sizeof(DnsCacheEntry *)));
        resolver->lru_head = new_list_end(resolver);
        resolver->lru_tail = new_list_end(resolver);
        resolver->lru_head->lru_next = resolver->lru_tail;
        resolver->lru_tail->lru_prev = resolver->lru_head;
    }
    // Comes last because the threads use the queues and wakefd as soon as they run.
    start_threads(resolver);
}

DnsRequest *dns_alloc_request(DnsResolver *resolver)
{
    return static_cast<DnsRequest *>(pool_alloc(&resolver->requestpool));
}

// Even a cache hit goes through the result queue, so its callback comes
// from a later event-loop step like every other answer.
void dns_lookup(DnsResolver *resolver, DnsRequest *request)
{
    request->failed = 0;
    request->cached = 0;
    if (resolver->maxentries > 0) {
        DnsCacheEntry *entry = hashtable_lookup(resolver, request->name, request->len);
        // An entry with expiry 1000 still answers at clock 1000 but not at 1001. A hit makes the
        // entry the newest without extending its lifetime.
        if (entry != nullptr && entry->expiry >= get_current_time()) {
            lru_removeItem(entry);
            entry->lru_prev = nullptr;
            entry->lru_next = nullptr;
            lru_addItem(resolver, entry);
            memcpy(request->addr, entry->addr, sizeof request->addr);
            request->cached = 1;
            queue_add(&resolver->results, request);
            return;
        }
        if (entry != nullptr) {
            // The stale entry must go now: cacheable refuses a name that is still in the table, so
            // the fresh answer would not be stored.
            dns_remove_entry(resolver, entry);
            pool_free(&resolver->entrypool, entry);
        }
    }
    queue_add(&resolver->requests, request);
}

// A name too long for an entry is looked up by the threads every time.
static int cacheable(DnsResolver *resolver, const DnsRequest *request)
{
    // The table is searched again because two lookups of one name may be under way together; the
    // first answer is stored and the second finds it there.
    return !request->failed && !request->cached && request->len < DNS_CACHE_NAME_SIZE &&
           hashtable_lookup(resolver, request->name, request->len) == nullptr;
}

static void cache_store(DnsResolver *resolver, const DnsRequest *request)
{
    DnsCacheEntry *entry;
    if (resolver->count == resolver->maxentries) {
        // A full cache reuses its oldest entry. The removal lowers count by one and the end of
        // this function raises it again, so count never passes maxentries.
        entry = resolver->lru_head->lru_next;
        dns_remove_entry(resolver, entry);
        memset(entry, 0, sizeof *entry);
    } else {
        entry = static_cast<DnsCacheEntry *>(pool_alloc(&resolver->entrypool));
    }
    memcpy(entry->name, request->name, static_cast<size_t>(request->len));
    entry->len = static_cast<int8_t>(request->len);
    memcpy(entry->addr, request->addr, sizeof entry->addr);
    // Added in 64 bits and then capped: clock 2147483600 plus 100 seconds would pass INT32_MAX and
    // becomes 2147483647.
    long long expiry = static_cast<long long>(get_current_time()) + resolver->expires;
    entry->expiry = static_cast<int32_t>(expiry > INT32_MAX ? INT32_MAX : expiry);
    entry->hash_next = nullptr;
    DnsCacheEntry **link = &resolver->buckets[hash_item(entry->name, entry->len, resolver->tablesize)];
    while (*link != nullptr)
        link = &(*link)->hash_next;
    *link = entry;
    lru_addItem(resolver, entry);
    resolver->count++;
}

// The caller owns the requests returned and gives each back with dns_free_request. Results beyond
// max stay queued for the next call.
int dns_getresults(DnsResolver *resolver, DnsRequest **results, int max)
{
    int n = queue_remove_many(&resolver->results, reinterpret_cast<void **>(results), max);
    if (resolver->maxentries <= 0)
        return n;
    for (int i = 0; i < n; i++)
        if (cacheable(resolver, results[i]))
            cache_store(resolver, results[i]);
    return n;
}

void dns_free_request(DnsResolver *resolver, DnsRequest *request)
{
    pool_free(&resolver->requestpool, request);
}

// Does nothing for a name that is not cached. A lookup already under way can still store its
// answer afterwards.
void dns_remove(DnsResolver *resolver, const char *name, int len)
{
    if (resolver->maxentries <= 0)
        return;
    DnsCacheEntry *entry = hashtable_lookup(resolver, name, len);
    if (entry == nullptr)
        return;
    dns_remove_entry(resolver, entry);
    pool_free(&resolver->entrypool, entry);
}
