// The host's own addresses: every address of every interface, as the kernel
// lists them through a route netlink dump. The set is read once at start-up
// and then again from the main loop, without waiting: a read is a request
// sent on a non-blocking socket and answers taken as they come, over one or
// more passes; the set in use is replaced only when a read is complete.
// Main thread only.
#pragma once

#include <cstdint>

#include "config/conf.h"

constexpr int OWNADDR_INTERVAL = 60;   // seconds from the start of one read to the next
constexpr int OWNADDR_RETRY = 1;       // seconds after a failed read
constexpr int OWNADDR_INIT_WAIT_MS = 2000;
constexpr int OWNADDR_POLL_MS = 100;   // between looks for the answers of a read under way

// An address as 16 bytes in network order; IPv4 in its mapped form
// ::ffff:a.b.c.d, so that both ways of naming it meet.
struct OwnAddress {
    uint8_t bytes[16];
};

struct AddressSet {
    OwnAddress *items;  // sorted once complete
    int32_t count;
    int32_t capacity;
};

struct OwnAddresses {
    AddressSet current;    // the last complete read; what lookups see
    AddressSet reading;    // filled while a read is under way
    int fd;                // the route netlink socket, -1 while none
    uint32_t seq;          // sequence number of the read under way, 0 while none
    uint32_t lastseq;      // of the last read begun
    uint8_t interrupted;   // the kernel flagged the read under way as inconsistent
    int32_t next_read;     // clock reading from which the next read is due
};

enum OwnAddrResult : int {
    OWNADDR_MORE = 0,    // the read goes on
    OWNADDR_DONE = 1,    // the read is complete and in use
    OWNADDR_FAILED = -1, // the read was dropped; the set in use stays
};

// Opens the socket and reads the set, waiting at most OWNADDR_INIT_WAIT_MS;
// 0, or -1 with errno set.
int ownaddr_init(OwnAddresses *own, int now);
// Starts a read when one is due and takes the answers that have come.
void ownaddr_update(OwnAddresses *own, int now);
// Milliseconds until ownaddr_update has work: until the next read is due,
// or, while a read is under way, OWNADDR_POLL_MS.
int ownaddr_wait(const OwnAddresses *own);
// One datagram of answers from the kernel, len bytes.
OwnAddrResult ownaddr_receive(OwnAddresses *own, const char *data, int len, int now);
// 1 when the address (either family, IPv4-mapped too) is one of the set's.
int ownaddr_contains(const OwnAddresses *own, const SocketAddress *addr);
