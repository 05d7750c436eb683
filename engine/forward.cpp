// Forwarding: from the server connection being up to the reply read. The
// rewritten head leaves with the body bytes that came with it in one write;
// the rest of the body follows from the client in pieces of up to 16 KiB in
// two Buffers that take turns: while one piece is written to the server, the
// next is read into the other. A piece goes on when its Buffer is full or
// the body is all in. Each piece is tested by the body filters before it is
// sent, together with the last 4096 bytes of the body before it, so a text
// of up to 4 KiB is seen wherever the pieces cut it, and a request can still
// be blocked part-way through its body. The head-attached part, the first
// piece, is tested up to 4095 bytes. A client that asked for "100-continue"
// is given the server's interim answer first, or a short wait for it.
#include "engine/quendril.h"

#include <algorithm>
#include <cctype>
#include <cstring>

constexpr uint32_t HEAD_ATTACHED_TEST_MAX = 4095;
// Bytes of the body before a piece that are tested with it, as received.
constexpr int BODY_OVERLAP = 4096;
// Every piece but the last fills its Buffer, so the piece before holds all
// the bytes tested with the next, unless it is the head-attached part.
static_assert(RELAY_POOL_SIZE >= BODY_OVERLAP);
// A server that stops reading holds its place this long per piece, as a
// client that stops reading a reply does.
constexpr int PIECE_WRITE_TIMEOUT = 10 + (12 * 4096) / 1024;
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

static int text_blocked(Connection *conn, const char *data, int n)
{
    if (n < 1)
        return 0;
    return postsql_blocked(conn, data, n) || upload_blocked(conn, data, n);
}

struct Stretch {
    const char *data;
    int len;
};

static uint32_t head_attached_len(const HttpRequest *req)
{
    uint32_t n = static_cast<uint32_t>(req->buffer->len - req->head_len);
    return std::min(n, req->content_length);
}

// The last bytes of the body before the piece being passed on: those of
// the piece written before it, which stays in its Buffer until the next
// read, or of the head-attached part, the body's start.
static Stretch bytes_before(const Connection *conn)
{
    const Buffer *before = conn->spare_buf;
    if (before != nullptr && before->len > 0) {
        int n = std::min(before->len, BODY_OVERLAP);
        return Stretch{before->data + before->len - n, n};
    }
    const HttpRequest *req = &conn->request;
    int attached = static_cast<int>(head_attached_len(req));
    int n = std::min(attached, BODY_OVERLAP);
    return Stretch{req->buffer->data + req->head_len + attached - n, n};
}

// The filters see the piece behind the bytes before it, as one text: the
// deny data of a hit is that text.
static int piece_blocked(Connection *conn, const Buffer *piece)
{
    if (!Config.enable_sec_postsql && !Config.enable_sec_upload)
        return 0;
    Stretch before = bytes_before(conn);
    if (before.len == 0)
        return text_blocked(conn, piece->data, piece->len);
    Buffer *text = buffer_alloc(&quendril->scratch_pool);
    if (before.len + piece->len >= text->capacity)
        buffer_grow(text, before.len + piece->len + 1);
    buffer_add(text, before.data, before.len);
    buffer_add(text, piece->data, piece->len);
    int hit = text_blocked(conn, text->data, text->len);
    buffer_unref(text);
    return hit;
}

// The head, and any pieces before, have gone to the server already; the
// block reply also closes the server connection.
static void block_request(Connection *conn)
{
    if (Config.webserver_count > 1)
        loadbalancer_connect_done(quendril->loadbalancer, conn->webserver_id, 0);
    conn_read_request_done(conn, STATUS_BAD_REQUEST);
}

// The client waits for the server's go-ahead before it sends its body.
static bool waits_for_continue(const Connection *conn)
{
    return conn->request.expect_continue && conn->body_sent == 0;
}

static void read_piece(Connection *conn)
{
    conn->read_pending = 1;
    sockets_read(quendril->sockets, conn->client_fd, conn->body_buf, conn_read_requestbody_cb, conn);
}

static void start_body(Connection *conn)
{
    conn->body_buf = buffer_alloc(&quendril->relay_pool);
    read_piece(conn);
}

// The body's Buffers are the reply relay's to take from here on.
static void read_reply(Connection *conn)
{
    buffer_unref(conn->body_buf);
    conn->body_buf = nullptr;
    buffer_unref(conn->spare_buf);
    conn->spare_buf = nullptr;
    conn->body_sent = 0;
    http_init_reply(&conn->reply, buffer_alloc(&quendril->reply_pool), &conn->parser);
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
    uint32_t n = head_attached_len(req);
    if (req->content_length != 0 && n > 0) {
        const char *body = req->buffer->data + req->head_len;
        conn->body_sent = n;
        if (n <= HEAD_ATTACHED_TEST_MAX && text_blocked(conn, body, static_cast<int>(n))) {
            buffer_unref(out);
            block_request(conn);
            return;
        }
        buffer_add(out, body, static_cast<int>(n));
    }
    conn->write_pending = 1;
    sockets_write(quendril->sockets, conn->server_fd, out, conn_write_request_cb, conn);
    if (conn->body_sent < req->content_length && !waits_for_continue(conn))
        start_body(conn);
}

// A failed write ends the exchange once the client's read, when one is
// under way, is taken back or has called back.
static void server_write_failed(Connection *conn, int error)
{
    conn->error = error;
    if (conn->read_pending) {
        if (!sockets_cancel_read(quendril->sockets, conn->client_fd))
            return;  // its result is in: its callback ends the exchange
        conn->read_pending = 0;
    }
    conn_read_server_reply_done(conn, conn->body_read_failed ? STATUS_CLIENT_READ_ERROR
                                                             : STATUS_SERVER_WRITE_ERROR);
}

static void pass_piece_on(Connection *conn);

// A write to the server ended well: a piece that waits goes on, a read
// under way passes its piece on itself, and once the whole body is out the
// reply is read.
static void request_data_written(Connection *conn)
{
    if (conn->body_read_failed) {
        conn_read_server_reply_done(conn, STATUS_CLIENT_READ_ERROR);
        return;
    }
    if (conn->read_pending)
        return;
    if (conn->body_buf != nullptr && conn->body_buf->len > 0) {
        pass_piece_on(conn);
        return;
    }
    read_reply(conn);
}

void conn_write_request_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    const HttpRequest *req = &conn->request;
    buffer_unref(buf);
    conn->write_pending = 0;
    if (error != 0) {
        server_write_failed(conn, error);
        return;
    }
    if (conn->body_sent < req->content_length && waits_for_continue(conn)) {
        Buffer *answer = buffer_alloc(&quendril->request_pool);
        conn->deadline = quendril->sockets->now + CONTINUE_TIMEOUT;
        conn_read_until_deadline(conn, conn->server_fd, answer, conn_read_100continue_cb);
        return;
    }
    request_data_written(conn);
}

void conn_write_requestbody_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    (void)buf;  // the connection's spare_buf, which keeps the piece for the next test
    Connection *conn = static_cast<Connection *>(userdata);
    conn->write_pending = 0;
    if (error != 0) {
        server_write_failed(conn, error);
        return;
    }
    request_data_written(conn);
}

// The piece in body_buf is complete and no write is under way. It is
// tested, then written while the next is read into the other Buffer, which
// holds the piece before until that test is over.
static void pass_piece_on(Connection *conn)
{
    Buffer *piece = conn->body_buf;
    conn->body_sent += static_cast<uint32_t>(piece->len);
    if (piece_blocked(conn, piece)) {
        block_request(conn);
        return;
    }
    Buffer *next = conn->spare_buf != nullptr ? conn->spare_buf : buffer_alloc(&quendril->relay_pool);
    buffer_reset(next);
    conn->spare_buf = piece;
    conn->body_buf = next;
    conn->write_pending = 1;
    sockets_write_timeout(quendril->sockets, conn->server_fd, piece, PIECE_WRITE_TIMEOUT,
                          conn_write_requestbody_cb, conn);
    if (conn->body_sent < conn->request.content_length)
        read_piece(conn);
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
    conn->read_pending = 0;
    if (conn->error != 0) {
        // The write of the piece before failed while this read was under way.
        conn_read_server_reply_done(conn, STATUS_SERVER_WRITE_ERROR);
        return;
    }
    uint32_t due = conn->request.content_length - conn->body_sent;
    uint32_t len = static_cast<uint32_t>(buf->len);
    // A client that ends its side after the body's last byte (a half-close)
    // still waits for the reply; no next request can follow it.
    if (error != 0 || (eof && len < due)) {
        conn->error = error;
        if (conn->write_pending) {
            conn->body_read_failed = 1;  // the write's end ends the exchange
            return;
        }
        conn_read_server_reply_done(conn, STATUS_CLIENT_READ_ERROR);
        return;
    }
    if (eof)
        conn->request.keepalive = 0;
    if (buf->len < buf->capacity && len < due) {
        read_piece(conn);
        return;
    }
    if (len > due)
        keep_next_request_bytes(conn, buf, due);
    if (conn->write_pending)
        return;  // the write's end passes it on
    pass_piece_on(conn);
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
    buffer_unref(buf);
    start_body(conn);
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
    buffer_unref(buf);
    start_body(conn);
}
