// The socket set: the process's only path to the network. One slot per
// descriptor holds at most one operation (read, write, connect or accepting
// on a listener); each read, write or connect ends in exactly one callback
// with an errno value, unless the descriptor is closed first or a read that
// waits is taken back. Operations are tried at once when started, but their
// callbacks always run later, from sockets_checkevents, after the slot was
// cleared, so a callback may start the next operation on its own
// descriptor. Main thread only.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "config/conf.h"
#include "net/dns.h"
#include "runtime/buffer.h"
#include "runtime/queue.h"

typedef void (*ReadCallback)(int fd, void *userdata, Buffer *buf, int error, int eof);
typedef void (*WriteCallback)(int fd, void *userdata, Buffer *buf, int error);
typedef void (*ConnectCallback)(int fd, void *userdata, int error);
typedef void (*AcceptCallback)(int fd, SocketAddress addr, void *userdata);
// DnsCallback, the fifth, lives with the resolver records in net/dns.h.

enum SlotOp : int8_t {
    OP_IDLE = 0,
    OP_READ = 1,
    OP_WRITE = 2,
    OP_CONNECT = 3,
    OP_LISTEN = 4,
};

enum SlotStatus : uint8_t {
    SLOT_NONE = 0,    // no result waits: idle, a listener, or just set up
    SLOT_DONE = 1,    // the result is in the slot; the next ready pass calls back
    SLOT_ARMED = 2,   // would block; epoll armed; queued, not yet looked at
    SLOT_PARKED = 3,  // waits in epoll: only an event or the deadline scan moves it
};

constexpr int SOCKETS_READ_TIMEOUT = 40;  // seconds, sockets_read
constexpr int SOCKETS_SLOT_EXTRA = 10;    // slots and events beyond Config.maxfds

struct SocketSlot {
    int8_t op;          // SlotOp
    uint8_t status;     // SlotStatus
    uint8_t pending;    // an event arrived while the slot was not parked
    int8_t eof;         // the read's last recv returned 0
    Buffer *buffer;     // never referenced or released by the set
    SocketAddress addr; // the connect's target, as handed to connect
    ReadCallback read_cb;
    ConnectCallback connect_cb;
    WriteCallback write_cb;
    AcceptCallback accept_cb;
    void *userdata;
    int32_t deadline;   // seconds since 1970; 0: none
    int32_t error;      // errno value for the callback; 0 success
    int32_t written;    // bytes of the write's Buffer, then of its tail, already sent
    uint8_t registered; // registered with epoll; cleared only by sockets_close
    uint8_t is_client;  // counted in clients; cleared only by sockets_close
    int32_t events;     // the mask epoll holds for it, -1 while out of the set;
                        // kept like registered, so an unchanged mask costs no call
    Buffer *tail;       // a gathered write's second Buffer, sent right after buffer
                        // from tail_start on; never referenced or released by the set
    int32_t tail_start;
    uint8_t more;       // the write goes with MSG_MORE
};

struct Sockets {
    SocketSlot *slots;      // Config.maxfds + 10, indexed by descriptor
    int32_t clients;        // accepted sockets now open
    int32_t maxclients;     // accepting stops at this many clients
    int epfd;
    epoll_event *events;    // Config.maxfds + 10
    int maxfd;              // highest descriptor registered, 0 when none
    Queue ready;            // descriptors the next ready pass looks at
    int32_t now;            // the set's own clock; read deadlines count from it
    int32_t lastscan;       // now of the last deadline scan
    DnsResolver *dns;       // forward mode only, else null
    int wakefd;             // eventfd in epoll: other threads and signals end the wait
    // Listeners out of epoll while no client can be accepted: a waiting
    // connection would make every wait return at once.
    int32_t paused[CONFIG_MAX_LISTEN];
    int32_t paused_count;
    uint8_t out_of_descriptors;  // the accept that paused them failed for want of descriptors
};

void sockets_init(Sockets *sockets);
int sockets_new(Sockets *sockets, int family);
void sockets_listen(Sockets *sockets, int fd, AcceptCallback callback, void *userdata);
void sockets_read_timeout(Sockets *sockets, int fd, Buffer *buf, int timeout,
                          ReadCallback callback, void *userdata);
void sockets_read(Sockets *sockets, int fd, Buffer *buf, ReadCallback callback, void *userdata);
// Takes back a read that waits for its event and has produced no result:
// it never calls back, and its Buffer keeps what it held. A read whose
// result (bytes, end-of-stream, an error) is already in the slot, or any
// other operation, is left as it is. 1 when the read was taken back.
int sockets_cancel_read(Sockets *sockets, int fd);
// Takes back a read whatever it stands at: one that waits, as
// sockets_cancel_read does, or one whose result is in but whose callback
// has not run. It never calls back; its Buffer keeps what it held and what
// the read brought. 1 when the read had a result, whose error and eof go to
// *error and *eof; 0 when it was still waiting, or the descriptor had none.
int sockets_take_read(Sockets *sockets, int fd, int *error, int *eof);
void sockets_write(Sockets *sockets, int fd, Buffer *buf, WriteCallback callback, void *userdata);
// sockets_write with a deadline of timeout seconds from the cached clock in
// place of the one by the Buffer's length.
void sockets_write_timeout(Sockets *sockets, int fd, Buffer *buf, int timeout,
                           WriteCallback callback, void *userdata);
// What a write sends behind its Buffer, and how, for sockets_write_with. A
// tail is gathered with the Buffer, so that the two leave in one system
// call (and one TCP segment while they fit); the callback gets the Buffer,
// and both stay unchanged and their owner's until then.
struct WriteOptions {
    Buffer *tail;        // sent right after the Buffer, from tail_start on; null: none
    int32_t tail_start;
    int32_t timeout;     // seconds from the cached clock; 0: by the length, as sockets_write
    uint8_t more;        // the caller has the next bytes in hand: the kernel may hold a
                         // part segment for them (MSG_MORE) until the next write or a push
};
void sockets_write_with(Sockets *sockets, int fd, Buffer *buf, const WriteOptions *options,
                        WriteCallback callback, void *userdata);
// Sends at once what writes marked with more left held in the kernel.
void sockets_push(Sockets *sockets, int fd);
// Bytes waiting to be read on the descriptor now; 0 when none or unknown.
int sockets_unread(const Sockets *sockets, int fd);
// A connect that TCP joined to the socket itself (its local address is its
// peer's) ends with ECONNREFUSED, its connection already reset; the caller
// closes the descriptor as after any failed connect.
void sockets_connect(Sockets *sockets, int fd, const SocketAddress *addr,
                     ConnectCallback callback, void *userdata);
void sockets_close(Sockets *sockets, int fd);
void sockets_dnslookup(Sockets *sockets, const char *name, int len,
                       DnsCallback callback, void *userdata);
const char *sockets_to_string(const SocketAddress *addr);
void sockets_checkevents(Sockets *sockets, int timeout);
