// The replies the proxy writes itself: the block reply (a redirect to the
// block page), the 404 and the 503. After an error reply the client
// connection is always closed, whatever the write's outcome.
#include "engine/quendril.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#ifndef QUENDRIL_BLOCK_HOST
#error "QUENDRIL_BLOCK_HOST, the host of the block page, is set by the build"
#endif

// Every line ends in CR LF. No reply carries a Content-Length: the body ends
// with the close that "Connection: close" announces.
constexpr char BLOCK_STATUS_LINE[] = "HTTP/1.1 302 Moved Temporarily\r\n";
constexpr char NOT_FOUND_STATUS_LINE[] = "HTTP/1.1 404 Not Found\r\n";
constexpr char UNAVAILABLE_STATUS_LINE[] = "HTTP/1.1 503 Service Unavailable\r\n";
constexpr char SERVER_AND_TYPE_LINES[] = "Server: Quendril/3.7.3\r\nContent-Type: text/html\r\n";
constexpr char BLOCK_LOCATION_LINE[] = "Location: http://" QUENDRIL_BLOCK_HOST "/firewall.htm\r\n";
constexpr char CLOSE_LINES[] = "Connection: close\r\n\r\n";

// What a refused client may still send, read and dropped after the reply.
constexpr uint32_t DRAIN_LIMIT = 16u << 20;
constexpr int DRAIN_TIMEOUT = 5;  // seconds for the whole drain

// Code 400 is the block reply; 404 and 503 carry the error page as body.
static void add_error_reply(Buffer *buf, int code)
{
    if (code == 400) {
        add_text(buf, BLOCK_STATUS_LINE);
        add_text(buf, SERVER_AND_TYPE_LINES);
        add_text(buf, BLOCK_LOCATION_LINE);
        add_text(buf, CLOSE_LINES);
        return;
    }
    add_text(buf, code == 404 ? NOT_FOUND_STATUS_LINE : UNAVAILABLE_STATUS_LINE);
    add_text(buf, SERVER_AND_TYPE_LINES);
    add_text(buf, CLOSE_LINES);
    if (Config.errorpage_size > 0)
        buffer_add(buf, Config.errorpage, Config.errorpage_size);
}

// The error reply is not entered in the reply record: its Buffer belongs to
// the write alone, and a server reply head still held there (such as that of
// a hidden status 500) is released first.
void conn_write_error_reply(Connection *conn, int code)
{
    if (conn->server_fd != 0) {
        sockets_close(quendril->sockets, conn->server_fd);
        conn->server_fd = 0;
    }
    Buffer *buf = buffer_alloc(&quendril->body_pool);
    add_error_reply(buf, code);
    http_free_reply(&conn->reply);
    sockets_write(quendril->sockets, conn->client_fd, buf, conn_write_error_reply_cb, conn);
}

void conn_write_error_reply_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    buffer_unref(buf);
    if (error == 0) {
        conn_write_error_reply_done(conn, STATUS_SUCCESS);
        return;
    }
    conn->error = error;
    conn_write_error_reply_done(conn, STATUS_CLIENT_WRITE_ERROR);
}

static void close_after_reply(Connection *conn)
{
    conn_debug(conn, "Closing connection");
    conn_close(conn);
}

static void drain_request(Connection *conn, Buffer *buf)
{
    conn_read_client_until_deadline(conn, buf, conn_drain_request_cb);
}

// A client whose request was refused part-way through its body is still
// sending it. Closing with its bytes unread would reset the connection, and
// a client busy sending may then never read the reply. So our side ends
// first (the client sees the reply and the end of stream) and what the
// client still owes is read and dropped, up to a bound in bytes and in
// time, before the close: a client that trickles would hold the socket.
void conn_write_error_reply_done(Connection *conn, ConnStatus status)
{
    if (debug_enabled())
        errorlog_printf(quendril->errorlog, &conn->client_addr, "Wrote error reply: status=%s",
                        conn_status_string(status));
    if (status != STATUS_SUCCESS || conn->drain_left == 0) {
        close_after_reply(conn);
        return;
    }
    conn->drain_left = std::min(conn->drain_left, DRAIN_LIMIT);
    conn->deadline = quendril->sockets->now + DRAIN_TIMEOUT;
    shutdown(conn->client_fd, SHUT_WR);
    buffer_unref(conn->body_buf);
    conn->body_buf = buffer_alloc(&quendril->body_pool);
    drain_request(conn, conn->body_buf);
}

void conn_drain_request_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    uint32_t n = static_cast<uint32_t>(buf->len);
    conn->drain_left = n < conn->drain_left ? conn->drain_left - n : 0;
    if (error != 0 || eof || conn->drain_left == 0 || conn_deadline_passed(conn)) {
        close_after_reply(conn);
        return;
    }
    buffer_reset(buf);
    drain_request(conn, buf);
}
