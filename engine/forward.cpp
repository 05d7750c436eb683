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
// is given the server's interim answer first, within a wait that ends as
// soon as there is a reason to (see below). When a write of the body fails,
// a reply that the server sent before it is still relayed.
#include "engine/quendril.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "runtime/currenttime.h"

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

// The body's Buffers are the reply relay's to take from here on. What the
// server sent during a wait for its interim answer begins its reply.
static void read_reply(Connection *conn)
{
    buffer_unref(conn->body_buf);
    conn->body_buf = nullptr;
    buffer_unref(conn->spare_buf);
    conn->spare_buf = nullptr;
    conn->body_sent = 0;
    if (conn->reply.buffer != nullptr) {
        conn_read_reply_cb(conn->server_fd, conn, conn->reply.buffer, 0, conn->server_eof);
        return;
    }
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

// The server has sent bytes of its reply: the start of it came during a
// wait for the interim answer, or bytes wait in the socket.
static bool reply_in_hand(const Connection *conn)
{
    if (conn->reply.buffer != nullptr && conn->reply.buffer->len > 0)
        return true;
    char byte;
    return recv(conn->server_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A write to the server failed: the body stops there, and the client's
// read, when one is under way, is taken back. A server that answered
// before it failed (a 413 before it read the body, then its close) has its
// reply relayed, and the client connection closes after it; only when no
// reply is in hand does the client get the 503.
static void server_write_failed(Connection *conn, int error)
{
    if (conn->read_pending) {
        int read_error = 0;
        int eof = 0;
        sockets_take_read(quendril->sockets, conn->client_fd, &read_error, &eof);
        conn->read_pending = 0;
    }
    if (!conn->body_read_failed && reply_in_hand(conn)) {
        conn->request.keepalive = 0;
        read_reply(conn);
        return;
    }
    conn->error = error;
    conn_read_server_reply_done(conn, conn->body_read_failed ? STATUS_CLIENT_READ_ERROR
                                                             : STATUS_SERVER_WRITE_ERROR);
}

static void pass_piece_on(Connection *conn);
static void start_continue_wait(Connection *conn);
static void end_continue_wait(Connection *conn);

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
        start_continue_wait(conn);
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

// A read of the client into body_buf has ended with error and eof.
static void piece_read(Connection *conn, int error, int eof)
{
    Buffer *buf = conn->body_buf;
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

void conn_read_requestbody_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
{
    (void)fd;
    (void)buf;  // the connection's body_buf
    Connection *conn = static_cast<Connection *>(userdata);
    conn->read_pending = 0;
    // Bytes, or the end, from a client that waited: it has stopped waiting.
    if (conn->continue_wait)
        end_continue_wait(conn);
    piece_read(conn, error, eof);
}

// ---------------------------------------------------------------------------
// The wait for the server's interim answer. The client's body read and the
// read of the server's answer run side by side, and the wait ends at the
// first of: body bytes (or the end) from the client; a status line from the
// server that is not interim; complete interim heads, which go to the
// client first; 5 s after it began. The body then goes on, and what the
// server sent begins its reply, read once the body is out.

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

// Interim heads go to the client together. The offset past the complete
// ones at the start of the bytes.
static int interim_heads_end(const Buffer *b)
{
    int end = 0;
    for (;;) {
        const char *rest = b->data + end;
        int next = first_head_end(rest, b->len - end);
        if (!http_is_interim(status_code(rest, b->len - end)) || next < 0)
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

// The start of the server's final reply: a complete status line that is
// not interim, or a complete head that is not (its status line no parser
// takes, so the reply's step judges it).
static bool final_answer(const char *d, int len)
{
    int code = status_code(d, len);
    if (code >= 0 && memchr(d, '\n', static_cast<size_t>(len)) != nullptr)
        return !http_is_interim(code);
    return head_complete(d, len) && code < 0;
}

// Connections that wait, by client descriptor, oldest first: each wait
// lasts as long, so the first is always the first due (a clock set back
// only delays the ones behind it).
static void wait_list_add(Connection *conn)
{
    int fd = conn->client_fd;
    conn->wait_prev = quendril->continue_last;
    conn->wait_next = 0;
    if (quendril->continue_last != 0)
        quendril->connections[quendril->continue_last].wait_next = fd;
    else
        quendril->continue_first = fd;
    quendril->continue_last = fd;
    conn->continue_wait = 1;
}

void conn_leave_continue_wait(Connection *conn)
{
    if (!conn->continue_wait)
        return;
    if (conn->wait_prev != 0)
        quendril->connections[conn->wait_prev].wait_next = conn->wait_next;
    else
        quendril->continue_first = conn->wait_next;
    if (conn->wait_next != 0)
        quendril->connections[conn->wait_next].wait_prev = conn->wait_prev;
    else
        quendril->continue_last = conn->wait_prev;
    conn->wait_prev = 0;
    conn->wait_next = 0;
    conn->continue_wait = 0;
}

static void read_answer(Connection *conn)
{
    sockets_read(quendril->sockets, conn->server_fd, conn->reply.buffer, conn_read_100continue_cb, conn);
}

// The answer is read into the reply's Buffer, which it begins.
static void start_continue_wait(Connection *conn)
{
    http_init_reply(&conn->reply, buffer_alloc(&quendril->reply_pool), &conn->parser);
    conn->deadline = quendril->sockets->now + CONTINUE_TIMEOUT;
    wait_list_add(conn);
    read_answer(conn);
    start_body(conn);
}

// The server's read, when under way, is taken back; its bytes stay.
static void end_continue_wait(Connection *conn)
{
    conn_leave_continue_wait(conn);
    int error = 0;
    int eof = 0;
    if (sockets_take_read(quendril->sockets, conn->server_fd, &error, &eof))
        conn->server_eof = static_cast<uint8_t>(eof);
}

int conn_continue_wait_ms()
{
    if (quendril->continue_first == 0)
        return -1;
    return ms_until(quendril->connections[quendril->continue_first].deadline + 1);
}

void conn_end_due_continue_waits()
{
    int clock = get_current_time();
    while (quendril->continue_first != 0) {
        Connection *conn = &quendril->connections[quendril->continue_first];
        if (clock <= conn->deadline)
            return;
        end_continue_wait(conn);
    }
}

// A head that has begun is read on until it is complete; false when the
// server failed or closed first, or the head does not fit.
static bool read_answer_on(Connection *conn, Buffer *buf, int error, int eof)
{
    if (error != 0 || eof)
        return false;
    if (buf->len == buf->capacity) {
        if (buf->capacity >= CONTINUE_ANSWER_MAX)
            return false;
        buffer_grow(buf, CONTINUE_ANSWER_MAX);
    }
    read_answer(conn);
    return true;
}

// The answer is not a head, or its head never came whole: 503. The
// client's read is taken back for it.
static void answer_unusable(Connection *conn)
{
    int error = 0;
    int eof = 0;
    conn_leave_continue_wait(conn);
    sockets_take_read(quendril->sockets, conn->client_fd, &error, &eof);
    conn->read_pending = 0;
    conn_read_server_reply_done(conn, STATUS_SERVER_READ_ERROR);
}

// Complete interim heads at the start of the answer go to the client as
// they came, then the body is read; the bytes behind them begin the reply.
// A client whose read has a result meanwhile has stopped waiting: the heads
// then stay and go to it before the reply.
static void relay_interim(Connection *conn, int end)
{
    int error = 0;
    int eof = 0;
    conn_leave_continue_wait(conn);
    conn->read_pending = 0;
    if (sockets_take_read(quendril->sockets, conn->client_fd, &error, &eof)) {
        piece_read(conn, error, eof);
        return;
    }
    Buffer *answer = conn->reply.buffer;
    Buffer *interim = buffer_alloc(&quendril->reply_pool);
    buffer_add(interim, answer->data, end);
    answer->len -= end;
    memmove(answer->data, answer->data + end, static_cast<size_t>(answer->len));
    if (answer->len < answer->capacity)
        answer->data[answer->len] = '\0';
    sockets_write(quendril->sockets, conn->client_fd, interim, conn_write_100continue_cb, conn);
}

void conn_read_100continue_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    conn->server_eof = static_cast<uint8_t>(eof);
    int end = interim_heads_end(buf);
    const char *rest = buf->data + end;
    int rest_len = buf->len - end;
    bool final = final_answer(rest, rest_len);
    if (!final && head_begun(rest, rest_len) && !head_complete(rest, rest_len)) {
        if (!read_answer_on(conn, buf, error, eof))
            answer_unusable(conn);
        return;
    }
    if (end > 0) {
        relay_interim(conn, end);
        return;
    }
    if (!final && (buf->len > 0 || eof)) {
        answer_unusable(conn);
        return;
    }
    // A final reply begins (the client's read goes on: the reply follows
    // its body), or the read failed with nothing: the body goes on as if
    // the server had answered.
    end_continue_wait(conn);
}

void conn_write_100continue_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    buffer_unref(buf);
    if (error != 0) {
        conn->error = error;
        conn_read_server_reply_done(conn, STATUS_CLIENT_WRITE_ERROR);
        return;
    }
    read_piece(conn);
}
