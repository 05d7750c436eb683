// Reply relay: the server's reply head is read and parsed, and one done step
// decides what the client gets: the rewritten head and the relayed body, the
// block reply for a hidden server error, a 404 or 503, a direct reply of
// bytes that could not be parsed, one retry on another webserver, or the
// close. Every failure of the exchange before a reply head reaches the
// client comes through that step.
//
// The head is read into a large body Buffer, so the head and the bytes
// behind it arrive in one read and leave in one gathered write: the
// rewritten head, then the first piece from that Buffer. From then on the
// body is relayed with two Buffers: one is filled from the server while the
// other is written to the client, each sized by what is still due. The
// piece's end is found by the Content-Length, by the server's chunk framing
// (followed without changing a byte), or by the server's close; for an
// HTTP/1.1 client whose reply has neither length nor chunks the proxy frames
// each piece as a chunk. A piece goes on as soon as the server has nothing
// more ready, so a stream of events reaches the client as it is sent; while
// a write is under way, the next piece gathers up to its Buffer's capacity.
// When one side fails while the other is under way, the failing callback
// only records the error, and the other one ends the exchange.
#include "engine/quendril.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// Heads up to a body piece's size are parsed; a longer one is relayed as
// it came.
constexpr int REPLY_HEAD_MAX = RELAY_POOL_SIZE;
static_assert(REPLY_HEAD_MAX < RELAY_LARGE_POOL_SIZE, "an incomplete head never fills its Buffer");
static_assert(RELAY_LARGE_POOL_SIZE - CHUNK_PAYLOAD_MAX <= RELAY_POOL_SIZE - CHUNK_FRAME_HEAD - CHUNK_FRAME_TAIL,
              "what one chunk frame of the first piece cannot take fits the next piece");
constexpr int CHUNK_LINE_GROWTH = 32;
// A size line cut by a piece's end may take up to 4 KiB more.
constexpr int CHUNK_LINE_GROWTH_MAX = 4096;
static_assert(RELAY_POOL_SIZE - CHUNK_FRAME_HEAD - CHUNK_FRAME_TAIL <= CHUNK_PAYLOAD_MAX,
              "a framed piece's size fits four hexadecimal digits");
// A Content-Length body's pieces take large Buffers while this much is due.
constexpr uint32_t LARGE_PIECE_DUE = 65536;
// A client that stops reading holds its place this long per piece: what a
// write of 4096 bytes gets (10 s + 12 s per KiB), whatever the piece's size.
constexpr int BODY_PIECE_WRITE_TIMEOUT = 10 + (12 * 4096) / 1024;
constexpr char LAST_CHUNK[] = "0\r\n\r\n";
constexpr char WRITING_REPLY[] = "Writing server reply";
constexpr char WRITING_ENCODED_REPLY[] = "Writing, chunk-encoding server reply";

// A head read while the request's body waited for its interim answer came
// in a Buffer of that step: its bytes move once into a large one, where the
// first piece is read behind them. The parser keeps offsets only.
static Buffer *head_buffer(Connection *conn, Buffer *buf)
{
    if (buf->pool == &quendril->relay_large_pool)
        return buf;
    Buffer *large = buffer_alloc(&quendril->relay_large_pool);
    buffer_add(large, buf->data, buf->len);
    buffer_unref(buf);
    conn->reply.buffer = large;
    return large;
}

// A head longer than the limit goes on as the direct reply, whatever the
// parser made of it, so it is treated alike however its bytes were read:
// nothing it says frames the bytes.
static void give_up_head(HttpReply *reply)
{
    reply->has_content_length = 0;
    reply->content_length = 0;
    reply->chunked = 0;
    reply->header_count = 0;
}

static void reply_head_incomplete(Connection *conn, Buffer *buf, int eof)
{
    if (eof) {
        conn_read_server_reply_done(conn, buf->len == 0 ? STATUS_SERVER_CLOSED : STATUS_BAD_REPLY);
        return;
    }
    if (buf->len > REPLY_HEAD_MAX) {
        conn_read_server_reply_done(conn, STATUS_BAD_REPLY);
        return;
    }
    sockets_read(quendril->sockets, conn->server_fd, buf, conn_read_reply_cb, conn);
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
    buf = head_buffer(conn, buf);
    HttpParseResult result = http_parse_reply(&conn->reply, &conn->parser);
    while (result == PARSE_COMPLETE && http_is_interim(conn->reply.status)) {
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
    if ((result == PARSE_COMPLETE || result == PARSE_SERVER_ERROR) && conn->reply.head_len > REPLY_HEAD_MAX) {
        give_up_head(&conn->reply);
        result = PARSE_BAD;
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

static void write_reply_head(Connection *conn, Buffer *head);

// The head goes to the client rewritten, or as it came when the parser
// refused it for its header lines alone: then it stays unchanged, but the
// length or chunked coding it carries still frames the body. The session
// cookie is set only when the client does not already carry the id of the
// webserver in use. Once the head is written out, its Buffer belongs to the
// body: the bytes behind the head are the first piece. A reply without a
// body drops them, and its server connection is not kept: those bytes are
// no part of this reply.
static void relay_reply(Connection *conn, bool unchanged)
{
    HttpReply *reply = &conn->reply;
    const HttpRequest *req = &conn->request;
    Buffer *b = reply->buffer;
    if (reply_has_no_body(conn)) {
        reply->has_content_length = 1;
        reply->content_length = 0;
        reply->chunked = 0;
        if (b->len > reply->head_len) {
            reply->keepalive = 0;
            b->len = reply->head_len;
        }
    }
    if (reply->chunked) {
        chunked_init(&conn->decoder);
        conn->chunks_done = 0;
    }
    conn->chunk_encode = !unchanged && req->http11 == 1 && !reply->has_content_length && !reply->chunked;
    if (debug_enabled() && !unchanged) {
        const char *text = conn->chunk_encode ? WRITING_ENCODED_REPLY : WRITING_REPLY;
        errorlog_print(quendril->errorlog, &conn->client_addr, text, static_cast<int>(strlen(text)));
    }
    conn->body_sent = 0;
    conn->body_received = 0;
    Buffer *head = buffer_alloc(&quendril->reply_pool);
    if (unchanged) {
        buffer_add(head, b->data, reply->head_len);
    } else {
        int32_t session = Config.enable_sessions == 1 && conn->webserver_id != req->session
                              ? conn->webserver_id : 0;
        http_write_reply(reply, req, head, conn->chunk_encode, session);
    }
    conn->body_buf = b;
    reply->buffer = nullptr;
    write_reply_head(conn, head);
}

// The parser found the whole head, only with too many header lines.
static bool head_framed(const HttpReply *reply)
{
    return reply->header_count == HTTP_REPLY_MAX_HEADERS;
}

// Any other bytes that could not be parsed as a head frame nothing a client
// could rely on, and the parser left no length or coding for them: they go
// on unchanged from their Buffer, head included, up to the server's close.
static void direct_reply(Connection *conn)
{
    HttpReply *reply = &conn->reply;
    if (head_framed(reply)) {
        relay_reply(conn, true);
        return;
    }
    conn->body_buf = reply->buffer;
    reply->buffer = nullptr;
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

// A read that waits for the server while nothing is being written to the
// client: bytes that the last write let the kernel hold for more go out
// now, so none wait behind the server.
static void read_body(Connection *conn, Buffer *b)
{
    if (conn->write_more && !conn->write_pending) {
        sockets_push(quendril->sockets, conn->client_fd);
        conn->write_more = 0;
    }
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
    return b != nullptr && b->len > (conn->chunk_encode ? CHUNK_FRAME_HEAD : 0);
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

// A Content-Length body takes large pieces while at least 64 KiB of it is
// due, and keeps a large Buffer it has in hand; chunked and length-less
// bodies take 16 KiB ones.
static BufferPool *piece_pool(const Connection *conn, const Buffer *in_hand)
{
    const HttpReply *reply = &conn->reply;
    BufferPool *large = &quendril->relay_large_pool;
    if (!reply->has_content_length || reply->chunked)
        return &quendril->relay_pool;
    if (reply->content_length - conn->body_received >= LARGE_PIECE_DUE)
        return large;
    return in_hand != nullptr && in_hand->pool == large ? large : &quendril->relay_pool;
}

// The emptied Buffer in hand when it is of the size due, else one of that
// size in its place.
static Buffer *piece_buffer(const Connection *conn, Buffer *in_hand)
{
    BufferPool *pool = piece_pool(conn, in_hand);
    if (in_hand != nullptr && in_hand->pool == pool)
        return in_hand;
    buffer_unref(in_hand);
    return buffer_alloc(pool);
}

// Moves b's bytes from `from` on to the start of the other Buffer, which is
// empty while b is being readied, to begin the next piece there. They fit
// it: a cut size line is carried only when it does, and the rest of a
// first piece that one chunk frame cannot take always does.
static void carry_over(Connection *conn, Buffer *b, int from)
{
    Buffer *next = piece_buffer(conn, conn->spare_buf);
    if (conn->chunk_encode)
        chunk_encode_start(next);
    buffer_add(next, b->data + from, b->len - from);
    b->len = from;
    conn->spare_buf = next;
}

// Follows the chunk framing over b's bytes from start on; *end is where a
// cut size line begins. Bytes behind the message's end would reach a kept
// client as the start of its next reply: they are dropped, and that server
// connection is not kept.
static ChunkedResult track_chunks(Connection *conn, Buffer *b, int start, int *line)
{
    int end;
    ChunkedResult result = chunked_scan(&conn->decoder, b->data + start, b->len - start, &end);
    *line = start + end;
    if (result == CHUNKED_ERROR)
        conn->reply.chunked = 0;  // relayed from here on as a reply without chunks
    if (result == CHUNKED_DONE) {
        conn->chunks_done = 1;
        if (start + end < b->len) {
            b->len = start + end;
            conn->reply.keepalive = 0;
        }
    }
    return result;
}

// The complete chunks before a cut size line go on now, and the line's
// bytes begin the next piece, where the rest of the line joins them. A line
// that fills a piece by itself is no framing: the bytes go on as they came.
static void cut_before_line(Connection *conn, Buffer *b, int start, int line)
{
    if (b->len - line >= RELAY_POOL_SIZE) {
        conn->reply.chunked = 0;
        return;
    }
    carry_over(conn, b, line);
    int end;
    chunked_scan(&conn->decoder, b->data + start, line - start, &end);
}

// False when the piece waits for more bytes of a cut size line, or the
// exchange has ended. A piece cut inside a size line waits only while the
// server has more ready (its Buffer is full) or a write is under way, and
// while no complete chunk comes before the line.
static bool follow_chunks(Connection *conn, Buffer *b)
{
    int line;
    if (track_chunks(conn, b, 0, &line) != CHUNKED_NEED_MORE)
        return true;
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
    if (line > 0 && b->len < b->capacity && !conn->write_pending) {
        cut_before_line(conn, b, 0, line);
        return true;
    }
    if (b->len == b->capacity) {
        if (b->capacity >= b->pool->size + CHUNK_LINE_GROWTH_MAX) {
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
static void cut_to_length(Connection *conn, Buffer *b, int start)
{
    HttpReply *reply = &conn->reply;
    if (!reply->has_content_length)
        return;
    uint32_t left = reply->content_length - conn->body_received;
    if (static_cast<uint32_t>(b->len - start) <= left)
        return;
    b->len = start + static_cast<int32_t>(left);
    reply->keepalive = 0;
}

// At the server's close a framed piece with payload also carries the last
// chunk, and an empty one is itself the last chunk; a server that failed
// gets none, so the client sees the body cut short.
static void end_chunks(const Connection *conn, Buffer *b, bool payload)
{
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
    cut_to_length(conn, b, 0);
    conn->body_received += static_cast<uint32_t>(b->len);
    if (conn->chunk_encode) {
        bool payload = b->len != CHUNK_FRAME_HEAD;
        chunk_encode_end(b);
        end_chunks(conn, b, payload);
    }
    return true;
}

// The first piece is what followed the head in the head's Buffer. It is
// readied there: followed, cut and counted, and framed over the head's last
// six bytes when chunk-encoding. Bytes that cannot go yet begin the next
// piece: those of a cut size line, and what one chunk frame cannot take.
// Returns where the bytes to write begin.
static int first_piece_ready(Connection *conn, Buffer *b)
{
    int start = conn->reply.head_len;
    int line;
    if (conn->reply.chunked && track_chunks(conn, b, start, &line) == CHUNKED_NEED_MORE)
        cut_before_line(conn, b, start, line);
    cut_to_length(conn, b, start);
    conn->body_received = static_cast<uint32_t>(b->len - start);
    if (!conn->chunk_encode)
        return start;
    int room = std::min(CHUNK_PAYLOAD_MAX, b->capacity - CHUNK_FRAME_TAIL - start);
    bool last = b->len - start <= room;
    if (!last)
        carry_over(conn, b, start + room);
    bool payload = b->len > start;
    if (payload || conn->server_eof) {
        start -= CHUNK_FRAME_HEAD;
        chunk_frame(b, start);
        if (last)
            end_chunks(conn, b, payload);
    }
    return start;
}

// The next piece: bytes carried over are readied as if just read, else the
// next read starts while more is due. The emptied Buffer in hand takes it
// when it is of the size due.
static void next_piece(Connection *conn, bool more_due)
{
    if (holds_body(conn, conn->body_buf)) {
        conn_read_server_body_cb(conn->server_fd, conn, conn->body_buf, 0, conn->server_eof);
        return;
    }
    if (!more_due)
        return;
    Buffer *next = piece_buffer(conn, conn->body_buf);
    conn->body_buf = next;
    if (conn->chunk_encode)
        chunk_encode_start(next);
    read_body(conn, next);
}

// Hands a readied piece (behind the head for the first one) to the client
// writer; the other Buffer takes the next piece meanwhile. The write is
// marked as having more behind it only when more of the body is due and
// the read that filled this piece left bytes waiting, which the next read
// takes at once: no byte stays held while the relay waits on the server.
static void write_piece(Connection *conn, Buffer *head, Buffer *b, int start, bool filled)
{
    conn->body_sent += static_cast<uint32_t>(b->len - start);
    conn->body_buf = conn->spare_buf;
    conn->spare_buf = b;
    bool more_due = !end_reached(conn);
    WriteOptions options = {nullptr, 0, BODY_PIECE_WRITE_TIMEOUT, 0};
    options.more = more_due && filled && sockets_unread(quendril->sockets, conn->server_fd) > 0;
    conn->write_more = options.more;
    conn->write_pending = 1;
    if (head != nullptr) {
        // A head alone has the deadline by its length; with a piece behind
        // it, a piece's.
        options.tail = b;
        options.tail_start = start;
        options.timeout = b->len > start ? BODY_PIECE_WRITE_TIMEOUT : 0;
        sockets_write_with(quendril->sockets, conn->client_fd, head, &options, conn_write_reply_cb, conn);
    } else {
        sockets_write_with(quendril->sockets, conn->client_fd, b, &options, conn_write_server_body_cb, conn);
    }
    next_piece(conn, more_due);
}

// The head and the first piece leave in one write, whatever the head's read
// found: a full Buffer is a whole piece, and one with room left means that
// the server had nothing more ready.
static void write_reply_head(Connection *conn, Buffer *head)
{
    Buffer *b = conn->body_buf;
    bool filled = b->len == b->capacity;
    conn->body_buf = nullptr;
    int start = first_piece_ready(conn, b);
    write_piece(conn, head, b, start, filled);
}

// After a piece's write, the next piece goes on if it is ready, or as soon
// as its read ends; a read that gathers it while the server has nothing
// more ready is taken back, and what it gathered goes on now. A read whose
// result is in hand calls back.
static void piece_written(Connection *conn, int error)
{
    conn->write_pending = 0;
    if (error != 0) {
        conn->error = error;
        if (!conn->read_pending)
            conn_write_server_reply_done(conn, STATUS_CLIENT_WRITE_ERROR);
        return;
    }
    buffer_reset(conn->spare_buf);
    if (conn->read_pending) {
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

void conn_write_reply_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    buffer_unref(buf);
    piece_written(static_cast<Connection *>(userdata), error);
}

// The bytes of a direct reply were read by the head's read, which may have
// stopped at its full Buffer: one more read tells whether the server has
// more ready. One that would wait is taken back, and the piece goes on; one
// with a result goes on with the piece from its callback.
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
    bool from_read = conn->read_pending;  // else called directly with bytes in hand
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
    write_piece(conn, nullptr, b, 0, b->len >= b->capacity);
}

void conn_write_server_body_cb(int fd, void *userdata, Buffer *buf, int error)
{
    (void)fd;
    (void)buf;
    piece_written(static_cast<Connection *>(userdata), error);
}
