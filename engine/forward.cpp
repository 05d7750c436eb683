// Forwarding: from the server connection being up to the reply read. The
// rewritten head leaves with the body bytes that came with it in one write;
// the rest of the body follows piece by piece from the client. Each stretch
// is tested by the body filters before it is sent, so a request can still be
// blocked part-way through its body: every later piece whatever its size (the
// buffer may have grown to 16 KiB for a large head), the head-attached part
// up to 4095 bytes. A client that asked for "100-continue"
// is given the server's interim answer first, or a short wait for it.
//
// One request-data Buffer carries, in turn, the head, each body piece and
// the interim answer; exactly one operation or callback holds it at a time.
#include "engine/quendril.h"

#include <algorithm>
#include <cctype>
#include <cstring>

constexpr uint32_t HEAD_ATTACHED_TEST_MAX = 4095;
constexpr int CONTINUE_TIMEOUT = 5;  // seconds for the server's interim answer
constexpr int INTERIM_HEAD_MIN = 12;
// Room for the interim heads and a head behind them that is not complete yet.
constexpr int CONTINUE_ANSWER_MAX = 8192;

constexpr char POSTSQL_LABEL[] = "Post SQL Attack:";
constexpr char UPLOAD_LABEL[] = "Upload Webshell Attack:";

static int postsql_blocked(Connection *conn, const char *data, int n)
{
    if (!Config.enable_sec_postsql)
        return 0;
    Buffer *copy = conn_decoded_copy(data, n);
    int hit = config_pattern_match(Config.post_sqlfilter, copy->data, copy->len);
    if (hit)
        conn_report_attack(conn, copy->data, copy->len, POSTSQL_LABEL);
    buffer_unref(copy);
    return hit;
}

// Only a multipart body, told by "boundary" in the first Content-Type, is
// searched for script code, raw.
static int upload_blocked(Connection *conn, const char *data, int n)
{
    if (!Config.enable_sec_upload)
        return 0;
    HeaderValue type = http_get_request_header(&conn->request, "content-type");
    if (type.len <= 0 || findstring(type.data, 0, type.len, "boundary") < 0)
        return 0;
    if (!config_pattern_match(Config.upload_filter, data, n))
        return 0;
    conn_report_attack(conn, data, n, UPLOAD_LABEL);
    return 1;
}

// Each stretch is tested by itself, so a text split between two of them is
// not seen.
static int body_blocked(Connection *conn, const char *data, uint32_t n)
{
    if (n < 1)
        return 0;
    int len = static_cast<int>(n);
    return postsql_blocked(conn, data, len) || upload_blocked(conn, data, len);
}

// The head has gone to the server already; the block reply also closes
// the server connection.
static void block_request(Connection *conn, Buffer *buf)
{
    buffer_unref(buf);
    if (Config.webserver_count > 1)
        loadbalancer_connect_done(quendril->loadbalancer, conn->webserver_id, 0);
    conn_read_request_done(conn, STATUS_BAD_REQUEST);
}

static void write_to_server(Connection *conn, Buffer *buf)
{
    sockets_write(quendril->sockets, conn->server_fd, buf, conn_write_request_cb, conn);
}

static void read_body_piece(Connection *conn, Buffer *buf)
{
    sockets_read(quendril->sockets, conn->client_fd, buf, conn_read_requestbody_cb, conn);
}

static void read_reply(Connection *conn)
{
    conn->body_sent = 0;
    http_init_reply(&conn->reply, buffer_alloc(&quendril->relay_large_pool), &conn->parser);
    sockets_read(quendril->sockets, conn->server_fd, conn->reply.buffer, conn_read_reply_cb, conn);
}

void conn_connect_cb(int fd, void *userdata, int error)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    HttpRequest *req = &conn->request;
    if (error != 0) {
        conn->error = error;
        // The next lookup of the name asks the resolver again.
        if (Config.webserver_count == 0 && Config.enable_dns_caching)
            dns_remove(quendril->sockets->dns, req->host, req->host_len);
        conn_read_server_reply_done(conn, STATUS_CONNECT_FAILED);
        return;
    }
    conn->body_sent = 0;
    Buffer *out = buffer_alloc(&quendril->request_pool);
    http_write_request(req, out, &conn->client_addr);
    // Bytes beyond the Content-Length begin the client's next request.
    uint32_t n = static_cast<uint32_t>(req->buffer->len - req->head_len);
    n = std::min(n, req->content_length);
    if (req->content_length != 0 && n > 0) {
        const char *body = req->buffer->data + req->head_len;
        conn->body_sent = n;
        if (n <= HEAD_ATTACHED_TEST_MAX && body_blocked(conn, body, n)) {
            block_request(conn, out);
            return;
        }
        buffer_add(out, body, static_cast<int>(n));
    }
    write_to_server(conn, out);
}

void conn_write_request_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    const HttpRequest *req = &conn->request;
    if (error != 0) {
        buffer_unref(buf);
        conn->error = error;
        conn_read_server_reply_done(conn, STATUS_SERVER_WRITE_ERROR);
        return;
    }
    if (req->content_length != 0 && conn->body_sent == 0 && req->expect_continue) {
        buffer_reset(buf);
        conn->deadline = quendril->sockets->now + CONTINUE_TIMEOUT;
        conn_read_until_deadline(conn, conn->server_fd, buf, conn_read_100continue_cb);
        return;
    }
    if (conn->body_sent < req->content_length) {
        buffer_reset(buf);
        read_body_piece(conn, buf);
        return;
    }
    buffer_unref(buf);
    read_reply(conn);
}

// Bytes beyond the body belong to the client's next request: kept for the
// keep-alive step, never sent as body.
static void keep_next_request_bytes(Connection *conn, Buffer *buf, uint32_t due)
{
    if (conn->pipelined == nullptr)
        conn->pipelined = buffer_alloc(&quendril->request_pool);
    buffer_add(conn->pipelined, buf->data + due, buf->len - static_cast<int>(due));
    buf->len = static_cast<int32_t>(due);
}

void conn_read_requestbody_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    uint32_t due = conn->request.content_length - conn->body_sent;
    uint32_t len = static_cast<uint32_t>(buf->len);
    // A client that ends its side after the body's last byte (a half-close)
    // still waits for the reply; no next request can follow it.
    if (error != 0 || (eof && len < due)) {
        buffer_unref(buf);
        conn->error = error;
        conn_read_server_reply_done(conn, STATUS_CLIENT_READ_ERROR);
        return;
    }
    if (eof)
        conn->request.keepalive = 0;
    if (buf->len < buf->capacity && len < due) {
        read_body_piece(conn, buf);
        return;
    }
    if (len > due)
        keep_next_request_bytes(conn, buf, due);
    conn->body_sent += static_cast<uint32_t>(buf->len);
    if (body_blocked(conn, buf->data, static_cast<uint32_t>(buf->len))) {
        block_request(conn, buf);
        return;
    }
    write_to_server(conn, buf);
}

// The status code once its three digits and the byte after them are in;
// -1 before that, or when the bytes are no status line.
static int status_code(const char *d, int len)
{
    if (len < INTERIM_HEAD_MIN || memcmp(d, "HTTP/1.", 7) != 0)
        return -1;
    int at = skipchar(d, 8, len, ' ');
    bool code = at + 3 < len && isdigit(static_cast<unsigned char>(d[at])) &&
                isdigit(static_cast<unsigned char>(d[at + 1])) &&
                isdigit(static_cast<unsigned char>(d[at + 2])) &&
                !isdigit(static_cast<unsigned char>(d[at + 3]));
    return code ? (d[at] - '0') * 100 + (d[at + 1] - '0') * 10 + (d[at + 2] - '0') : -1;
}

// The server answered before the body: that head is the reply. It goes
// through the reply-head step like any (rewritten, a 500 hidden); the body
// never goes out, so neither connection can be kept afterwards.
static void take_final_reply(Connection *conn, Buffer *buf, int eof)
{
    conn->request.keepalive = 0;
    conn->body_sent = 0;
    http_init_reply(&conn->reply, buf, &conn->parser);
    conn_read_reply_cb(conn->server_fd, conn, buf, 0, eof);
}

// Offset just past the empty line that ends the first head in the bytes,
// or -1 while it has not arrived.
static int first_head_end(const char *d, int len)
{
    for (int i = 0; i < len; i++) {
        if (d[i] != '\n')
            continue;
        if (i + 1 < len && d[i + 1] == '\n')
            return i + 2;
        if (i + 2 < len && d[i + 1] == '\r' && d[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

// Interim heads (1xx but 101) go to the client together: the server still
// waits for the body, so only a head behind them can be its final reply.
// The offset past the complete ones at the start of the bytes.
static int interim_heads_end(const Buffer *b)
{
    int end = 0;
    for (;;) {
        const char *rest = b->data + end;
        int code = status_code(rest, b->len - end);
        int next = first_head_end(rest, b->len - end);
        if (code < 100 || code > 199 || code == 101 || next < 0)
            return end;
        end += next;
    }
}

// Bytes that may still become a head: "HTTP/1." as far as they go.
static bool head_begun(const char *d, int len)
{
    return len > 0 && memcmp(d, "HTTP/1.", static_cast<size_t>(std::min(len, 7))) == 0;
}

// Whatever complete head the server sends: "HTTP/1.", more than 11 bytes,
// ending in an empty line.
static bool head_complete(const char *d, int len)
{
    return first_head_end(d, len) >= INTERIM_HEAD_MIN && memcmp(d, "HTTP/1.", 7) == 0;
}

// The server sent its final reply right behind the interim head: only the
// interim head goes to the client now, and what follows it is the start of
// the reply, taken up once the interim head is written.
static void keep_final_reply(Connection *conn, Buffer *buf, int end, int eof)
{
    Buffer *rest = buffer_alloc(&quendril->reply_pool);
    buffer_add(rest, buf->data + end, buf->len - end);
    buf->len = end;
    conn->request.keepalive = 0;
    conn->body_sent = 0;
    conn->server_eof = static_cast<uint8_t>(eof);
    http_init_reply(&conn->reply, rest, &conn->parser);
}

// A head is judged only once it is complete, so one that has begun is read
// on, within the 5 s of the wait however its bytes trickle in. False when
// the wait is over for it: the server failed, closed or took too long, or
// the head does not fit.
static bool read_head_on(Connection *conn, Buffer *buf, int error, int eof)
{
    if (error != 0 || eof || conn_deadline_passed(conn))
        return false;
    if (buf->len == buf->capacity) {
        if (buf->capacity >= CONTINUE_ANSWER_MAX)
            return false;
        buffer_grow(buf, CONTINUE_ANSWER_MAX);
    }
    conn_read_until_deadline(conn, conn->server_fd, buf, conn_read_100continue_cb);
    return true;
}

// The answer is not a head, or its head never came whole: 503.
static void answer_unusable(Connection *conn, Buffer *buf)
{
    buffer_unref(buf);
    conn_read_server_reply_done(conn, STATUS_SERVER_READ_ERROR);
}

void conn_read_100continue_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    int end = interim_heads_end(buf);
    const char *rest = buf->data + end;
    int rest_len = buf->len - end;
    bool complete = head_complete(rest, rest_len);
    if (!complete && head_begun(rest, rest_len)) {
        if (!read_head_on(conn, buf, error, eof))
            answer_unusable(conn, buf);
        return;
    }
    if (end > 0) {
        if (rest_len > 0)
            keep_final_reply(conn, buf, end, eof);
        sockets_write(quendril->sockets, conn->client_fd, buf, conn_write_100continue_cb, conn);
        return;
    }
    if (complete) {
        // A final reply usually brings its body along (a 401 with its
        // page); the reply-head step reads on as it needs.
        take_final_reply(conn, buf, eof);
        return;
    }
    if (buf->len > 0 || eof) {
        answer_unusable(conn, buf);
        return;
    }
    // Silence, or a failed read: the body goes out as if the server had
    // answered.
    buffer_reset(buf);
    read_body_piece(conn, buf);
}

void conn_write_100continue_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    if (error != 0) {
        conn->error = error;
        buffer_unref(buf);
        conn_read_server_reply_done(conn, STATUS_CLIENT_WRITE_ERROR);
        return;
    }
    if (conn->reply.buffer != nullptr) {
        buffer_unref(buf);
        conn_read_reply_cb(conn->server_fd, conn, conn->reply.buffer, 0, conn->server_eof);
        return;
    }
    buffer_reset(buf);
    read_body_piece(conn, buf);
}
