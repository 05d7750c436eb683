// End of exchange: every exchange that reached the relay ends here. The
// client is kept for its next request only when the reply's end was marked
// (by its length, its chunks or the proxy's own last chunk), the client
// asked for keep-alive, and the proxy is not busy; the server connection
// stays with it when the server allows that and the reply was framed.
#include "engine/quendril.h"

constexpr int KEEPALIVE_TIMEOUT = 20;       // seconds for a kept client's next request
constexpr int KEEPALIVE_BUSY_TIMEOUT = 4;   // with more than KEEPALIVE_BUSY_CLIENTS open
constexpr int KEEPALIVE_BUSY_CLIENTS = 99;

static bool end_marked(const Connection *conn, ConnStatus status)
{
    const HttpReply *reply = &conn->reply;
    if (status != STATUS_SUCCESS)
        return false;
    if (reply->has_content_length)
        return conn->body_sent == reply->content_length && (!reply->chunked || conn->chunks_done);
    if (reply->chunked)
        return conn->chunks_done;
    return conn->chunk_encode;
}

static bool keep_client(const Connection *conn, ConnStatus status)
{
    const Sockets *sockets = quendril->sockets;
    return end_marked(conn, status) && conn->request.keepalive &&
           sockets->clients <= (2 * sockets->maxclients) / 3;
}

static bool keep_server(const Connection *conn)
{
    const HttpReply *reply = &conn->reply;
    return conn->server_fd != 0 && reply->keepalive && !conn->server_eof &&
           (reply->has_content_length || reply->chunked);
}

// The next request's head Buffer, holding the bytes of it that arrived with
// the current one: after the head and body, or after the last body piece.
static Buffer *next_request_buffer(Connection *conn)
{
    if (conn->pipelined != nullptr) {
        Buffer *next = conn->pipelined;
        conn->pipelined = nullptr;
        return next;
    }
    const HttpRequest *req = &conn->request;
    Buffer *next = buffer_alloc(&quendril->request_pool);
    uint64_t used = uint64_t{static_cast<uint32_t>(req->head_len)} + req->content_length;
    if (used < static_cast<uint64_t>(req->buffer->len))
        buffer_add(next, req->buffer->data + used, req->buffer->len - static_cast<int>(used));
    return next;
}

// Everything but the two sockets, the client's address and the server
// address starts from zero for the next request.
static void reset_for_next_request(Connection *conn)
{
    int client_fd = conn->client_fd;
    int server_fd = conn->server_fd;
    SocketAddress client_addr = conn->client_addr;
    SocketAddress server_addr = conn->server_addr;
    conn->client_fd = 0;
    conn->server_fd = 0;
    conn_close(conn);
    conn->client_fd = client_fd;
    conn->server_fd = server_fd;
    conn->client_addr = client_addr;
    conn->server_addr = server_addr;
    conn->persistent_server_addr = server_addr;
}

void conn_write_server_reply_done(Connection *conn, ConnStatus status)
{
    if (debug_enabled())
        errorlog_printf(quendril->errorlog, &conn->client_addr, "Wrote server reply: status=%s",
                        conn_status_string(status));
    if (Config.webserver_count > 1)
        loadbalancer_connect_done(quendril->loadbalancer, conn->webserver_id, 0);
    if (!keep_client(conn, status)) {
        conn_debug(conn, "Closing connection");
        conn_close(conn);
        return;
    }
    conn_debug(conn, "Keeping client connection alive");
    Buffer *next = next_request_buffer(conn);
    if (conn->server_fd != 0 && !keep_server(conn)) {
        sockets_close(quendril->sockets, conn->server_fd);
        conn->server_fd = 0;
    }
    reset_for_next_request(conn);
    http_init_request(&conn->request, next, &conn->parser);
    conn->deadline = quendril->sockets->now + HEAD_TIMEOUT;
    if (next->len > 0) {
        conn_read_request_cb(conn->client_fd, conn, next, 0, 0);
        return;
    }
    Sockets *sockets = quendril->sockets;
    int timeout = sockets->clients <= KEEPALIVE_BUSY_CLIENTS ? KEEPALIVE_TIMEOUT : KEEPALIVE_BUSY_TIMEOUT;
    sockets_read_timeout(sockets, conn->client_fd, next, timeout, conn_read_request_cb, conn);
}
