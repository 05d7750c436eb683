// The proxy engine: the daemon's life from the command line to the stop, and
// the state machine that drives each client connection from the accept
// through the filters, the routing, the forwarding and the relay to client
// keep-alive or the close.
//
// The body is split by stage, in the order a request travels:
//   quendril.cpp    start-up, main loop, stop, signal handlers
//   connection.cpp  connection table, accept, close, status texts
//   errorreply.cpp  the replies the proxy writes itself
//   intake.cpp      request head intake and the request filters
//   routing.cpp     routing and the server connection
//   forward.cpp     request forwarding and the body filters
//   relay.cpp       reply head and body relay
//   keepalive.cpp   end of exchange and client keep-alive
// Every socket callback (..._cb) ends by starting exactly one socket
// operation or calling exactly one done step (..._done). Main thread only.
#pragma once

#include <csignal>
#include <cstdint>

#include "balance/loadbalancer.h"
#include "config/conf.h"
#include "http/chunked.h"
#include "http/header.h"
#include "http/reply.h"
#include "http/request.h"
#include "log/log.h"
#include "net/ownaddr.h"
#include "net/sockets.h"
#include "runtime/buffer.h"

struct Connection {
    int32_t error;        // errno of the last failed step, 0 while none failed
    int32_t client_fd;    // the entry's index; 0: none
    SocketAddress client_addr;
    HttpRequest request;
    HttpReply reply;
    HttpParser parser;    // the request head's, then the reply head's
    int32_t server_fd;    // 0: none; kept across keep-alive as the persistent connection
    int32_t webserver_id; // 1-based, 0: none; never carried to the next request
    int32_t connect_retries;
    SocketAddress server_addr;
    SocketAddress persistent_server_addr;
    Buffer *body_buf;     // body piece being filled: the request's from the client,
                          // then the reply's from the server
    Buffer *spare_buf;    // body piece being written: the request's to the server,
                          // then the reply's to the client (both given back when the
                          // request body is out, and when the exchange ends)
    uint32_t body_received;
    uint32_t body_sent;
    ChunkedDecoder decoder;
    uint8_t chunks_done;
    uint8_t chunk_encode;
    uint8_t server_eof;
    uint8_t write_pending;  // a body piece being written, and one being read: the
    uint8_t read_pending;   // request's to the server and from the client, then the
                            // reply's to the client and from the server
    uint8_t body_read_failed;  // the client failed while a piece went to the server
    uint8_t write_more;   // the last body write went with MSG_MORE: bytes may be held
    Buffer *pipelined;    // next request's first bytes that came with the last body piece
    uint32_t drain_left;  // request body bytes still due when the block reply went out
    int32_t deadline;     // seconds since 1970: the head's, the interim answer's or the
                          // drain's end, whatever the peer still sends
    uint8_t continue_wait;  // waits for the server's interim answer, in the wait list
    int32_t wait_prev;    // the client descriptors before and after it in the
    int32_t wait_next;    // wait list, 0: none
};

// A request head must be complete this many seconds after its first read.
constexpr int HEAD_TIMEOUT = SOCKETS_READ_TIMEOUT;

// Chunk sizes of the eight engine pools.
constexpr int REQUEST_POOL_SIZE = 1024;
constexpr int SCRATCH_POOL_SIZE = 1024;
constexpr int REPLY_POOL_SIZE = 512;
constexpr int URL_SMALL_POOL_SIZE = 64;
constexpr int URL_POOL_SIZE = 128;
constexpr int BODY_POOL_SIZE = 4096;
// The reply relay's body buffers. On loopback a relay's cost is per send
// and per segment, so a piece is as large as what is due allows: a chunked
// or length-less body's pieces take 16 KiB, whose chunk frame fits four hex
// digits. The reply head is read into a large one, which then carries the
// first piece: 64 KiB of body behind a head of up to 4 KiB leave in one
// write. A Content-Length body's later pieces take large ones while at
// least 64 KiB of it is due.
constexpr int RELAY_POOL_SIZE = 16384;
constexpr int RELAY_LARGE_POOL_SIZE = 65536 + 4096;

struct ProxyState {
    Connection *connections;  // Config.maxfds entries, indexed by client descriptor
    Sockets *sockets;
    BufferPool request_pool;
    BufferPool scratch_pool;
    BufferPool reply_pool;
    BufferPool url_small_pool;
    BufferPool url_pool;
    BufferPool body_pool;
    BufferPool relay_pool;    // the body buffers, only while an exchange relays a reply
    BufferPool relay_large_pool;  // reply heads and large pieces, likewise
    AccessLog *attacklog;     // null without attacklog
    ErrorLog *errorlog;       // null without attacklog
    LoadBalancer *loadbalancer;  // null in forward mode
    OwnAddresses *ownaddrs;      // forward mode only, else null
    int32_t continue_first;   // the wait list: connections waiting for a server's
    int32_t continue_last;    // interim answer, oldest first, by client descriptor; 0: none
};

// Handed from step to step, never stored.
enum ConnStatus : int32_t {
    STATUS_SUCCESS = 0,
    STATUS_BAD_REQUEST = 1,
    STATUS_BAD_REPLY = 2,
    STATUS_CLIENT_CLOSED = 3,
    STATUS_SERVER_CLOSED = 4,
    STATUS_CONNECT_FAILED = 5,
    STATUS_CLIENT_READ_ERROR = 6,
    STATUS_CLIENT_WRITE_ERROR = 7,
    STATUS_SERVER_READ_ERROR = 8,
    STATUS_SERVER_WRITE_ERROR = 9,
    STATUS_DNS_FAILED = 10,
    STATUS_SERVER_ERROR = 500,
};

constexpr char QUENDRIL_PID_FILE[] = "/var/run/quendril.pid";

extern ProxyState *quendril;
// Set by the SIGTERM/SIGINT handler, read by the main loop after every pass.
extern volatile sig_atomic_t stop_quendril;
static_assert(sizeof(sig_atomic_t) == sizeof(int32_t));

// The debug flag is flipped by a signal handler, so every test reads it
// from memory, never from a copy the compiler kept.
inline int debug_enabled()
{
    return *static_cast<volatile const uint8_t *>(&Config.enable_debug);
}

// Start-up, main loop and stop.
int quendril_start(int argc, char **argv);
void quendril_stop(int sig);
void change_enable_debug(int sig);

// Connection table, accept and close.
const char *conn_status_string(ConnStatus status);
// A fixed debug entry about the connection's client, only while debugging is on.
void conn_debug(const Connection *conn, const char *text);
void conn_accept_cb(int fd, SocketAddress addr, void *userdata);
void conn_close(Connection *conn);
// A read of the client that ends by Connection.deadline, not a fixed time
// after it starts; its callback asks conn_deadline_passed before it reads on,
// since bytes that keep coming end each read in time.
void conn_read_client_until_deadline(Connection *conn, Buffer *buf, ReadCallback callback);
// The same on any of the connection's descriptors.
void conn_read_until_deadline(Connection *conn, int fd, Buffer *buf, ReadCallback callback);
int conn_deadline_passed(const Connection *conn);

// Error replies: code 400 (the block reply), 404 or 503.
void conn_write_error_reply(Connection *conn, int code);
void conn_write_error_reply_cb(int fd, void *userdata, Buffer *buf, int error);
void conn_write_error_reply_done(Connection *conn, ConnStatus status);
void conn_drain_request_cb(int fd, void *userdata, Buffer *buf, int error, int eof);

// Request intake and request filters.
void conn_read_request_cb(int fd, void *userdata, Buffer *buf, int error, int eof);
// A URL-decoded copy of len bytes in a scratch Buffer, NUL behind it; the
// caller releases it.
Buffer *conn_decoded_copy(const char *text, int len);
// Sets the deny data and hands the attack record to the attack log.
void conn_report_attack(Connection *conn, const char *deny, int len, const char *label);

// Routing and server connection.
void conn_read_request_done(Connection *conn, ConnStatus status);
void conn_dnslookup_cb(const char *ipv4, void *userdata, int failed);
int is_localhost(const SocketAddress *addr);
// Forward mode: the host's own addresses, read at start-up (0, or -1 after
// a message on standard error) and kept current from the main loop.
int quendril_init_ownaddrs();
void quendril_update_ownaddrs(int now);
// The wait until quendril_update_ownaddrs has work; -1 in reverse mode.
int quendril_ownaddrs_wait();
void conn_connect_to_server(Connection *conn);
// Tells the balancer that the request starts on webserver id and connects to it.
void conn_connect_to_webserver(Connection *conn, int id);

// Request forwarding and body filters.
void conn_connect_cb(int fd, void *userdata, int error);
void conn_write_request_cb(int fd, void *userdata, Buffer *buf, int error);
void conn_write_requestbody_cb(int fd, void *userdata, Buffer *buf, int error);
void conn_read_requestbody_cb(int fd, void *userdata, Buffer *buf, int error, int eof);
void conn_read_100continue_cb(int fd, void *userdata, Buffer *buf, int error, int eof);
void conn_write_100continue_cb(int fd, void *userdata, Buffer *buf, int error);
// A wait for the interim answer ends 5 s after it began by a due time of its
// own: the main loop waits at most conn_continue_wait_ms (-1: none due) and
// ends the waits that are due after each event-loop step.
int conn_continue_wait_ms();
void conn_end_due_continue_waits();
// Takes the connection out of the wait list; nothing when it is not in it.
void conn_leave_continue_wait(Connection *conn);

// Reply head and body relay.
void conn_read_reply_cb(int fd, void *userdata, Buffer *buf, int error, int eof);
void conn_write_interim_cb(int fd, void *userdata, Buffer *buf, int error);
void conn_read_server_reply_done(Connection *conn, ConnStatus status);
void conn_write_reply_cb(int fd, void *userdata, Buffer *buf, int error);
void conn_read_server_body_cb(int fd, void *userdata, Buffer *buf, int error, int eof);
void conn_write_server_body(Connection *conn, Buffer *buf);
void conn_write_server_body_cb(int fd, void *userdata, Buffer *buf, int error);

// End of exchange and client keep-alive.
void conn_write_server_reply_done(Connection *conn, ConnStatus status);
