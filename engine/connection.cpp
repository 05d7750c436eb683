// The connection table and the two ends of a client connection's life: the
// accept that fills a client's entry and starts reading its request head,
// and the close that gives back everything the entry holds.
#include "engine/quendril.h"

#include <cstring>

constexpr const char *STATUS_TEXTS[] = {
    "Success",
    "Bad HTTP Request from client",
    "Bad HTTP Reply from server",
    "Client closed prematurely",
    "Server closed prematurely",
    "Connect failed",
    "Error reading from client",
    "Error writing to client",
    "Error reading from server",
    "Error writing to server",
    "DNS lookup failed",
};
constexpr uint32_t STATUS_TEXT_COUNT = sizeof STATUS_TEXTS / sizeof STATUS_TEXTS[0];
static_assert(STATUS_TEXT_COUNT == STATUS_DNS_FAILED + 1);

// Compared as unsigned, so negative codes fall outside the table too.
const char *conn_status_string(ConnStatus status)
{
    uint32_t code = static_cast<uint32_t>(status);
    return code < STATUS_TEXT_COUNT ? STATUS_TEXTS[code] : "";
}

// The table has Config.maxfds entries. A client descriptor at or above that
// (possible when descriptors were inherited at the descriptor measurement)
// has no entry and is closed at once.
void conn_debug(const Connection *conn, const char *text)
{
    if (debug_enabled())
        errorlog_printf(quendril->errorlog, &conn->client_addr, "%s", text);
}

void conn_accept_cb(int fd, SocketAddress addr, void *userdata)
{
    ProxyState *state = static_cast<ProxyState *>(userdata);
    if (fd >= Config.maxfds) {
        sockets_close(state->sockets, fd);
        return;
    }
    Connection *conn = &state->connections[fd];
    memset(conn, 0, sizeof *conn);
    conn->client_fd = fd;
    conn->client_addr = addr;
    if (debug_enabled())
        errorlog_printf(state->errorlog, &conn->client_addr, "New client accepted.");
    http_init_request(&conn->request, buffer_alloc(&state->request_pool), &conn->parser);
    conn->deadline = state->sockets->now + HEAD_TIMEOUT;
    conn_read_client_until_deadline(conn, conn->request.buffer, conn_read_request_cb);
}

void conn_read_client_until_deadline(Connection *conn, Buffer *buf, ReadCallback callback)
{
    conn_read_until_deadline(conn, conn->client_fd, buf, callback);
}

void conn_read_until_deadline(Connection *conn, int fd, Buffer *buf, ReadCallback callback)
{
    Sockets *sockets = quendril->sockets;
    int left = conn->deadline - sockets->now;
    sockets_read_timeout(sockets, fd, buf, left > 0 ? left : 0, callback, conn);
}

int conn_deadline_passed(const Connection *conn)
{
    return quendril->sockets->now > conn->deadline;
}

// A socket operation still under way is dropped by sockets_close without a
// callback, so callers close only when no operation holds a Buffer that the
// entry does not own. The server socket goes before the client socket.
void conn_close(Connection *conn)
{
    conn_leave_continue_wait(conn);
    buffer_unref(conn->body_buf);
    conn->body_buf = nullptr;
    buffer_unref(conn->spare_buf);
    conn->spare_buf = nullptr;
    buffer_unref(conn->pipelined);
    conn->pipelined = nullptr;
    http_free_request(&conn->request);
    http_free_reply(&conn->reply);
    if (conn->server_fd != 0) {
        sockets_close(quendril->sockets, conn->server_fd);
        conn->server_fd = 0;
    }
    if (conn->client_fd != 0) {
        sockets_close(quendril->sockets, conn->client_fd);
        conn->client_fd = 0;
    }
    memset(conn, 0, sizeof *conn);
}
