// Reply relay: the server's reply head is read and parsed, and one done step
// decides what the client gets: the rewritten head and the relayed body, the
// block reply for a hidden server error, a 404 or 503, a direct reply of
// bytes that could not be parsed, one retry on another webserver, or the
// close. Every failure of the exchange before a reply head reaches the
// client comes through that step.
//
// The body is relayed with two Buffers: one is filled from the server while
// the other is written to the client. The piece's end is found by the
// Content-Length, by the server's chunk framing (followed without changing a
// byte), or by the server's close; for an HTTP/1.1 client whose reply has
// neither length nor chunks the proxy frames each piece as a chunk. A piece
// goes on as soon as the server has nothing more ready, so a stream of
// events reaches the client as it is sent; while a write is under way, the
// next piece gathers up to its Buffer's capacity. When one side fails while
// the other is under way, the failing callback only records the error, and
// the other one ends the exchange.
#include "engine/quendril.h"

#include <cerrno>
#include <cstring>

constexpr int REPLY_HEAD_MAX = 4095;
constexpr int CHUNK_LINE_GROWTH = 32;
// A size line cut by a piece's end may take up to 4 KiB more.
constexpr int CHUNK_LINE_BUFFER_MAX = RELAY_POOL_SIZE + 4096;
static_assert(RELAY_POOL_SIZE - CHUNK_FRAME_HEAD - CHUNK_FRAME_TAIL <= CHUNK_PAYLOAD_MAX,
              "a framed piece's size fits four hexadecimal digits");
// A client that stops reading holds its place this long per piece: what a
// write of 4096 bytes gets (10 s + 12 s per KiB), whatever the piece's size.
constexpr int BODY_PIECE_WRITE_TIMEOUT = 10 + (12 * 4096) / 1024;
constexpr char LAST_CHUNK[] = "0\r\n\r\n";
constexpr char WRITING_REPLY[] = "Writing server reply";
constexpr char WRITING_ENCODED_REPLY[] = "Writing, chunk-encoding server reply";

// The 512-byte head Buffer moves once into a 4096-byte one; a head that
// does not fit that is relayed as it is.
static void reply_head_incomplete(Connection *conn, Buffer *buf, int eof)
{
    if (eof) {
        conn_read_server_reply_done(conn, buf->len == 0 ? STATUS_SERVER_CLOSED : STATUS_BAD_REPLY);
        return;
    }
    if (buf->len == buf->capacity) {
        if (buf->len > REPLY_HEAD_MAX) {
            conn_read_server_reply_done(conn, STATUS_BAD_REPLY);
            return;
        }
        Buffer *larger = buffer_alloc(&quendril->body_pool);
        buffer_add(larger, buf->data, buf->len);
        buffer_unref(buf);
        conn->reply.buffer = larger;
        buf = larger;
    }
    sockets_read(quendril->sockets, conn->server_fd, buf, conn_read_reply_cb, conn);
}

// 1xx heads other than 101 are interim: the server's final head follows
// them. A 101 would switch protocols, and is refused.
static bool is_interim(const HttpReply *reply)
{
    return reply->status >= 100 && reply->status <= 199 && reply->status != 101;
}

// Cuts the judged interim head from the reply Buffer, whose remaining bytes
// begin the next head, and starts the parser over on them. An HTTP/1.1
// client gets the head as it came, in a Buffer of its own; an HTTP/1.0
// client knows no interim heads, and null says it is dropped.
static Buffer *take_interim_head(Connection *conn)
{
    HttpReply *reply = &conn->reply;
    Buffer *buf = reply->buffer;
    Buffer *interim = nullptr;
    if (conn->request.http11) {
        interim = buffer_alloc(&quendril->reply_pool);
        buffer_add(interim, buf->data, reply->head_len);
    }
    buf->len -= reply->head_len;
    memmove(buf->data, buf->data + reply->head_len, static_cast<size_t>(buf->len));
    if (buf->len < buf->capacity)
        buf->data[buf->len] = '\0';
    http_init_reply(reply, buf, &conn->parser);
    return interim;
}

// The proxy tunnels no other protocol and never forwards an upgrade offer,
// so a server that switches anyway sends bytes that are no HTTP reply:
// refused like a failed read, which closes both connections.
static bool switches_protocols(const HttpReply *reply, HttpParseResult result)
{
    return (result == PARSE_COMPLETE || result == PARSE_BAD) && reply->status == 101;
}

void conn_read_reply_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    if (error != 0) {
        conn->error = error;
        conn_read_server_reply_done(conn, STATUS_SERVER_READ_ERROR);
        return;
    }
    conn->server_eof = static_cast<uint8_t>(eof);
    HttpParseResult result = http_parse_reply(&conn->reply, &conn->parser);
    while (result == PARSE_COMPLETE && is_interim(&conn->reply)) {
        Buffer *interim = take_interim_head(conn);
        if (interim != nullptr) {
            sockets_write(quendril->sockets, conn->client_fd, interim, conn_write_interim_cb, conn);
            return;
        }
        result = http_parse_reply(&conn->reply, &conn->parser);
    }
    if (switches_protocols(&conn->reply, result)) {
        conn->error = EPROTO;
        conn_read_server_reply_done(conn, STATUS_SERVER_READ_ERROR);
        return;
    }
    switch (result) {
    case PARSE_SERVER_ERROR:
        conn_read_server_reply_done(conn, STATUS_SERVER_ERROR);
        return;
    case PARSE_COMPLETE:
        conn_read_server_reply_done(conn, STATUS_SUCCESS);
        return;
    case PARSE_INCOMPLETE:
        reply_head_incomplete(conn, buf, eof);
        return;
    default:
        conn_read_server_reply_done(conn, STATUS_BAD_REPLY);
        return;
    }
}

// The interim head is with the client; the bytes behind it, and more from
// the server as needed, give the next head.
void conn_write_interim_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    buffer_unref(buf);
    if (error != 0) {
        conn->error = error;
        conn_read_server_reply_done(conn, STATUS_CLIENT_WRITE_ERROR);
        return;
    }
    conn_read_reply_cb(conn->server_fd, conn, conn->reply.buffer, 0, conn->server_eof);
}

// The reply to a HEAD request, and a 204 or 304, has no body by HTTP's
// rules, whatever its Content-Length or Transfer-Encoding lines say.
static bool reply_has_no_body(const Connection *conn)
{
    const HttpRequest *req = &conn->request;
    int status = conn->reply.status;
    return status == 204 || status == 304 ||
           (req->method_len == 4 && memcmp(req->method, "HEAD", 4) == 0);
}

// The first body Buffer takes the body bytes that came with the head; it
// is grown before any chunk frame is reserved, since a framed Buffer must
// not grow. A reply without a body drops them, and its server connection is
// not kept: those bytes are no part of this reply.
static Buffer *first_body_buffer(Connection *conn, bool no_body)
{
    HttpReply *reply = &conn->reply;
    Buffer *body = buffer_alloc(&quendril->relay_pool);
    int extra = reply->buffer->len - reply->head_len;
    if (extra > 0 && no_body)
        reply->keepalive = 0;
    if (extra > 0 && !no_body && extra + CHUNK_FRAME_HEAD + CHUNK_FRAME_TAIL > body->capacity)
        buffer_grow(body, extra + CHUNK_FRAME_HEAD + CHUNK_FRAME_TAIL);
    if (conn->chunk_encode)
        chunk_encode_start(body);
    if (extra > 0 && !no_body)
        buffer_add(body, reply->buffer->data + reply->head_len, extra);
    if (extra > 0)
        reply->buffer->len = reply->head_len;
    return body;
}

static void write_reply_head(Connection *conn, Buffer *head, bool drained);

// The head goes to the client rewritten, or as it came when the parser
// refused it for its header lines alone: then it stays unchanged, but the
// length or chunked coding it carries still frames the body. The session
// cookie is set only when the client does not already carry the id of the
// webserver in use.
static void relay_reply(Connection *conn, bool unchanged)
{
    HttpReply *reply = &conn->reply;
    const HttpRequest *req = &conn->request;
    bool no_body = reply_has_no_body(conn);
    if (no_body) {
        reply->has_content_length = 1;
        reply->content_length = 0;
        reply->chunked = 0;
    }
    if (reply->chunked) {
        chunked_init(&conn->decoder);
        conn->chunks_done = 0;
    }
    conn->chunk_encode = !unchanged && req->http11 == 1 && !reply->has_content_length && !reply->chunked;
    // The head's read left room: the server had nothing more ready.
    bool drained = reply->buffer->len < reply->buffer->capacity;
    if (debug_enabled() && !unchanged) {
        const char *text = conn->chunk_encode ? WRITING_ENCODED_REPLY : WRITING_REPLY;
        errorlog_print(quendril->errorlog, &conn->client_addr, text, static_cast<int>(strlen(text)));
    }
    conn->body_buf = first_body_buffer(conn, no_body);
    conn->body_sent = 0;
    conn->body_received = 0;
    Buffer *head = buffer_alloc(&quendril->reply_pool);
    if (unchanged) {
        buffer_add(head, reply->buffer->data, reply->head_len);
    } else {
        int32_t session = Config.enable_sessions == 1 && conn->webserver_id != req->session
                              ? conn->webserver_id : 0;
        http_write_reply(reply, req, head, conn->chunk_encode, session);
    }
    write_reply_head(conn, head, drained);
}

// The parser found the whole head, only with too many header lines.
static bool head_framed(const HttpReply *reply)
{
    return reply->header_count == HTTP_REPLY_MAX_HEADERS;
}

// Any other bytes that could not be parsed as a head frame nothing a client
// could rely on, and the parser left no length or coding for them: they go
// on unchanged, head included, up to the server's close.
static void direct_reply(Connection *conn)
{
    HttpReply *reply = &conn->reply;
    if (head_framed(reply)) {
        relay_reply(conn, true);
        return;
    }
    if (conn->body_buf == nullptr)
        conn->body_buf = buffer_alloc(&quendril->relay_pool);
    buffer_add(conn->body_buf, reply->buffer->data, reply->buffer->len);
    conn_read_server_body_cb(conn->server_fd, conn, conn->body_buf, 0, conn->server_eof);
}

// With more than one webserver, the balancer hears of each exchange's end.
static void report_end(const Connection *conn)
{
    if (Config.webserver_count > 1)
        loadbalancer_connect_done(quendril->loadbalancer, conn->webserver_id, 0);
}

static void write_unavailable(Connection *conn)
{
    conn_debug(conn, "Writing error reply to client");
    conn_write_error_reply(conn, 503);
}

// One retry on another webserver; a request without a chosen webserver
// (it went to a persistent server connection's address) takes the plain
// choice.
static void retry_or_fail(Connection *conn)
{
    if (Config.webserver_count <= 1) {
        write_unavailable(conn);
        return;
    }
    LoadBalancer *balancer = quendril->loadbalancer;
    loadbalancer_connect_done(balancer, conn->webserver_id, 1);
    conn->connect_retries++;
    if (conn->connect_retries > 1) {
        write_unavailable(conn);
        return;
    }
    const HttpRequest *req = &conn->request;
    int id = conn->webserver_id == 0
                 ? loadbalancer_get_id(balancer, req->host, req->host_len)
                 : loadbalancer_get_another_id(balancer, conn->webserver_id, req->host, req->host_len);
    conn_connect_to_webserver(conn, id);
}

void conn_read_server_reply_done(Connection *conn, ConnStatus status)
{
    if (debug_enabled())
        errorlog_printf(quendril->errorlog, &conn->client_addr,
                        "Read http reply from server: status=%s", conn_status_string(status));
    if (debug_enabled() && conn->reply.buffer != nullptr)
        errorlog_print(quendril->errorlog, &conn->client_addr, conn->reply.buffer->data,
                       conn->reply.head_len);
    switch (status) {
    case STATUS_SUCCESS:
        relay_reply(conn, false);
        return;
    case STATUS_BAD_REPLY:
        conn_debug(conn, "Writing direct reply to client");
        direct_reply(conn);
        return;
    case STATUS_SERVER_ERROR:
        report_end(conn);
        conn_write_error_reply(conn, 400);
        return;
    case STATUS_SERVER_CLOSED:
    case STATUS_SERVER_READ_ERROR:
    case STATUS_SERVER_WRITE_ERROR:
        report_end(conn);
        write_unavailable(conn);
        return;
    case STATUS_DNS_FAILED:
        conn_debug(conn, "Writing error reply to client");
        conn_write_error_reply(conn, 404);
        return;
    case STATUS_CONNECT_FAILED:
        retry_or_fail(conn);
        return;
    default:
        conn_debug(conn, "Closing connection");
        report_end(conn);
        conn_close(conn);
        return;
    }
}

// ---------------------------------------------------------------------------
// Body relay

static void read_body(Connection *conn, Buffer *b)
{
    conn->read_pending = 1;
    sockets_read(quendril->sockets, conn->server_fd, b, conn_read_server_body_cb, conn);
}

static bool body_short(const Connection *conn)
{
    const HttpReply *reply = &conn->reply;
    return (reply->has_content_length && conn->body_received < reply->content_length) ||
           (reply->chunked && !conn->chunks_done);
}

// An error recorded here is the server's: a failed client write ends the
// exchange without writing on.
static void end_of_body(Connection *conn)
{
    ConnStatus status = STATUS_SUCCESS;
    if (conn->error != 0)
        status = STATUS_SERVER_READ_ERROR;
    else if (body_short(conn))
        status = STATUS_SERVER_CLOSED;
    conn_write_server_reply_done(conn, status);
}

// No further read once the body's end has been handed to the writer, or
// the last bytes of a server that failed.
static bool end_reached(const Connection *conn)
{
    const HttpReply *reply = &conn->reply;
    return (reply->has_content_length && conn->body_sent >= reply->content_length) ||
           (reply->chunked && conn->chunks_done) || conn->server_eof || conn->error != 0;
}

// Body bytes wait in b. With chunk-encoding a piece's frame is reserved
// before anything is read into it.
static bool holds_body(const Connection *conn, const Buffer *b)
{
    return b->len > (conn->chunk_encode ? CHUNK_FRAME_HEAD : 0);
}

// The first piece went with the head: the exchange ends with it, or its
// emptied Buffer takes the next piece.
static void head_piece_written(Connection *conn)
{
    if (end_reached(conn)) {
        end_of_body(conn);
        return;
    }
    buffer_reset(conn->body_buf);
    if (conn->chunk_encode)
        chunk_encode_start(conn->body_buf);
    read_body(conn, conn->body_buf);
}

void conn_write_reply_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    const HttpReply *reply = &conn->reply;
    buffer_unref(buf);
    if (error != 0) {
        conn->error = error;
        conn_write_server_reply_done(conn, STATUS_CLIENT_WRITE_ERROR);
        return;
    }
    if (conn->body_sent > 0) {
        head_piece_written(conn);
        return;
    }
    if (conn->body_buf->len > 0) {
        conn_read_server_body_cb(conn->server_fd, conn, conn->body_buf, 0, conn->server_eof);
        return;
    }
    if (reply->has_content_length && reply->content_length == 0) {
        conn_write_server_reply_done(conn, STATUS_SUCCESS);
        return;
    }
    if (conn->server_eof) {
        conn_write_server_reply_done(conn, reply->has_content_length ? STATUS_SERVER_CLOSED
                                                                     : STATUS_SUCCESS);
        return;
    }
    read_body(conn, conn->body_buf);
}

// A piece is complete when its Buffer is full, the body's end is in it, or
// the server has closed or failed.
static bool piece_wants_more(const Connection *conn, const Buffer *b)
{
    const HttpReply *reply = &conn->reply;
    if (b->len >= b->capacity || conn->server_eof || conn->error != 0)
        return false;
    if (reply->has_content_length &&
        uint64_t{static_cast<uint32_t>(b->len)} + conn->body_received >= reply->content_length)
        return false;
    return !reply->chunked || !chunked_is_done(&conn->decoder, b);
}

// Follows the chunk framing over the piece. False when the piece waits for
// more bytes of a cut size line, or the exchange has ended. Bytes behind the
// message's end would reach a kept client as the start of its next reply:
// they are dropped, and that server connection is not kept.
static bool follow_chunks(Connection *conn, Buffer *b)
{
    int end;
    switch (chunked_decode_end(&conn->decoder, b, &end)) {
    case CHUNKED_ERROR:
        conn->reply.chunked = 0;  // relayed from here on as a reply without chunks
        return true;
    case CHUNKED_DONE:
        conn->chunks_done = 1;
        if (end < b->len) {
            b->len = end;
            conn->reply.keepalive = 0;
        }
        return true;
    case CHUNKED_CONSUMED:
        return true;
    case CHUNKED_NEED_MORE:
        break;
    }
    if (conn->error != 0)
        return true;  // the server failed: what it sent goes on as it came
    if (conn->server_eof) {
        // Closed inside a size line: the body can never complete, and the
        // piece is not passed on.
        conn->error = EPROTO;
        b->len = 0;
        if (!conn->write_pending)
            conn_write_server_reply_done(conn, STATUS_SERVER_READ_ERROR);
        return false;
    }
    if (b->len == b->capacity) {
        if (b->capacity >= CHUNK_LINE_BUFFER_MAX) {
            conn->reply.chunked = 0;  // a size line this long is no framing
            return true;
        }
        buffer_grow(b, b->capacity + CHUNK_LINE_GROWTH);
    }
    read_body(conn, b);
    return false;
}

// Exactly Content-Length body bytes go on; what a server sends beyond them
// would reach a kept client as the start of its next reply. That server
// connection is not kept either.
static void cut_to_length(Connection *conn, Buffer *b)
{
    HttpReply *reply = &conn->reply;
    if (!reply->has_content_length)
        return;
    uint32_t left = reply->content_length - conn->body_received;
    if (static_cast<uint32_t>(b->len) <= left)
        return;
    b->len = static_cast<int32_t>(left);
    reply->keepalive = 0;
}

// An empty piece framed at the server's close is itself the last chunk;
// a server that failed gets none, so the client sees the body cut short.
static void frame_piece(const Connection *conn, Buffer *b)
{
    bool payload = b->len != CHUNK_FRAME_HEAD;
    chunk_encode_end(b);
    if (conn->server_eof && conn->error == 0 && payload)
        buffer_add(b, LAST_CHUNK, sizeof LAST_CHUNK - 1);
}

// Readies a piece to be handed on: follows its chunks, cuts it to the
// length, counts it and frames it. False when it waits for more bytes of a
// cut size line, or the exchange has ended.
static bool piece_ready(Connection *conn, Buffer *b)
{
    if (conn->reply.chunked && !follow_chunks(conn, b))
        return false;
    cut_to_length(conn, b);
    conn->body_received += static_cast<uint32_t>(b->len);
    if (conn->chunk_encode)
        frame_piece(conn, b);
    return true;
}

// The body ends in the bytes that came with the head, by its length or its
// last chunk. (A server's close never comes with them: a read that brings
// bytes reports the close only with the next one.)
static bool body_ends_with_head(const Connection *conn, const Buffer *b)
{
    const HttpReply *reply = &conn->reply;
    if (!holds_body(conn, b))
        return false;
    if (reply->chunked)
        return chunked_is_done(&conn->decoder, b);
    return reply->has_content_length && static_cast<uint32_t>(b->len) >= reply->content_length;
}

// The piece ends inside a chunk-size line; the decoder is left as it was.
static bool size_line_cut(const Connection *conn, const Buffer *b)
{
    ChunkedDecoder probe = conn->decoder;
    return conn->reply.chunked && chunked_decode(&probe, b) == CHUNKED_NEED_MORE;
}

// The body bytes that came with the head leave with it in one gathered
// write, as the request's head leaves with its body, when they are the
// whole body or all that the server had ready. A head's read that filled
// its Buffer may have left more behind, and a piece cut inside a size line
// waits for the rest of that line: such bytes follow the head as a piece
// of their own.
static void write_reply_head(Connection *conn, Buffer *head, bool drained)
{
    Buffer *b = conn->body_buf;
    bool with_head = body_ends_with_head(conn, b) ||
                     (drained && holds_body(conn, b) && !size_line_cut(conn, b));
    if (with_head && piece_ready(conn, b)) {
        conn->body_sent = static_cast<uint32_t>(b->len);
        sockets_write_gathered(quendril->sockets, conn->client_fd, head, b, conn_write_reply_cb, conn);
        return;
    }
    sockets_write(quendril->sockets, conn->client_fd, head, conn_write_reply_cb, conn);
}

// The bytes that came with the head were read by the head's read, which
// may have stopped at its full Buffer: one more read tells whether the
// server has more ready. One that would wait is taken back, and the piece
// goes on; one with a result goes on with the piece from its callback.
static bool head_bytes_gather_on(Connection *conn, Buffer *b)
{
    read_body(conn, b);
    if (!sockets_cancel_read(quendril->sockets, conn->server_fd))
        return true;
    conn->read_pending = 0;
    return false;
}

// A server that resets or misses the read deadline still has the bytes it
// sent before that written to the client, which then sees the body cut
// short and the close, as from the server itself. A read that ends with
// room left in b found the server's socket drained: what came goes on at
// once, unless a write is under way; then b gathers on, and the write's
// end hands it on.
void conn_read_server_body_cb(int fd, void *userdata, Buffer *b, int error, int eof)
{
    (void)fd;
    Connection *conn = static_cast<Connection *>(userdata);
    bool from_read = conn->read_pending;  // else called directly with the head's read's bytes
    conn->read_pending = 0;
    bool client_failed = conn->error != 0;
    if (error != 0)
        conn->error = error;
    conn->server_eof = static_cast<uint8_t>(eof);
    if (client_failed || (error != 0 && !holds_body(conn, b))) {
        if (!conn->write_pending)
            conn_write_server_reply_done(conn, error != 0 ? STATUS_SERVER_READ_ERROR
                                                          : STATUS_CLIENT_WRITE_ERROR);
        return;
    }
    if (eof && conn->server_fd != 0) {
        sockets_close(quendril->sockets, conn->server_fd);
        conn->server_fd = 0;
    }
    if (piece_wants_more(conn, b)) {
        if (conn->write_pending || !holds_body(conn, b)) {
            read_body(conn, b);
            return;
        }
        if (!from_read && head_bytes_gather_on(conn, b))
            return;
    }
    if (!piece_ready(conn, b))
        return;
    if (!conn->write_pending)
        conn_write_server_body(conn, b);
}

void conn_write_server_body(Connection *conn, Buffer *b)
{
    if (b->len == 0) {
        end_of_body(conn);
        return;
    }
    conn->body_sent += static_cast<uint32_t>(b->len);
    Buffer *next = conn->spare_buf != nullptr ? conn->spare_buf : buffer_alloc(&quendril->relay_pool);
    conn->spare_buf = b;
    conn->body_buf = next;
    conn->write_pending = 1;
    sockets_write_timeout(quendril->sockets, conn->client_fd, b, BODY_PIECE_WRITE_TIMEOUT,
                          conn_write_server_body_cb, conn);
    if (end_reached(conn))
        return;
    if (conn->chunk_encode)
        chunk_encode_start(next);
    read_body(conn, next);
}

void conn_write_server_body_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    (void)buf;
    Connection *conn = static_cast<Connection *>(userdata);
    conn->write_pending = 0;
    if (error != 0) {
        conn->error = error;
        if (!conn->read_pending)
            conn_write_server_reply_done(conn, STATUS_CLIENT_WRITE_ERROR);
        return;
    }
    buffer_reset(conn->spare_buf);
    if (conn->read_pending) {
        // The read gathering the next piece waits for the server: what it
        // gathered goes on now. A read whose result is in hand calls back.
        if (holds_body(conn, conn->body_buf) && sockets_cancel_read(quendril->sockets, conn->server_fd)) {
            conn->read_pending = 0;
            if (piece_ready(conn, conn->body_buf))
                conn_write_server_body(conn, conn->body_buf);
        }
        return;
    }
    if (holds_body(conn, conn->body_buf)) {
        conn_write_server_body(conn, conn->body_buf);
        return;
    }
    end_of_body(conn);
}
