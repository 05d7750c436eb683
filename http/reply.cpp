#include "http/reply.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Reply head parser

constexpr int STATUS_MIN = 1;
constexpr int STATUS_MAX = 700;

// Version and status; the reason phrase is not examined.
static HttpParseResult parse_status_line(HttpReply *reply, int line_end)
{
    const char *data = reply->buffer->data;
    int start = skipchar(data, 0, line_end, ' ');
    if (start >= line_end)
        return PARSE_BAD;
    if (line_end - start < 8)
        return PARSE_BAD;
    if (memcmp(data + start, "HTTP/1.0", 8) == 0)
        reply->http11 = 0;
    else if (memcmp(data + start, "HTTP/1.1", 8) == 0)
        reply->http11 = 1;
    else
        return PARSE_BAD;
    int space = findchar(data, start, line_end, ' ');
    if (space < 0)
        return PARSE_BAD;
    int number = skipchar(data, space, line_end, ' ');
    if (number >= line_end)
        return PARSE_BAD;
    // Range-checked in 64 bits, so no wrap can make a large number look valid.
    int64_t status = read_number(data + number, line_end - number);
    if (status < STATUS_MIN || status > STATUS_MAX)
        return PARSE_BAD;
    reply->status = static_cast<int32_t>(status);
    return PARSE_COMPLETE;
}

static void parse_reply_headers(HttpReply *reply, const HttpParser *parser)
{
    reply->header_count = getheaders(reply->buffer->data, parser, reply->headers, HTTP_REPLY_MAX_HEADERS);
    HeaderValue length = http_getheader(reply->headers, reply->header_count, HEADER_CONTENT_LENGTH);
    if (length.data != nullptr) {
        reply->content_length = http_getheader_int(reply->headers, reply->header_count, HEADER_CONTENT_LENGTH);
        // All ones is also what a minus one or an overflow reads as: no length.
        reply->has_content_length = reply->content_length != UINT32_MAX;
        if (!reply->has_content_length)
            reply->content_length = 0;
    }
    HeaderValue coding = http_getheader(reply->headers, reply->header_count, HEADER_TRANSFER_ENCODING);
    reply->chunked = findstring(coding.data, 0, coding.len, "chunked") >= 0;
    reply->keepalive = static_cast<uint8_t>(http_can_keepalive(reply->headers, reply->header_count, reply->http11));
}

// What the framing lines of a head said so far.
struct Framing {
    bool length_seen;  // a Content-Length line, usable or not
    bool coding_seen;  // a Transfer-Encoding line
    bool conflict;     // lines that disagree, or a length that is no number
};

static void frame_by_line_beyond(HttpReply *reply, Framing *framing, const HttpHeader *h)
{
    if (h->id == HEADER_CONTENT_LENGTH) {
        uint32_t length = http_getheader_int(h, 1, HEADER_CONTENT_LENGTH);
        bool usable = is_plain_length(h->value, h->value_len) && length != UINT32_MAX;
        bool other = framing->length_seen && (!reply->has_content_length || length != reply->content_length);
        framing->conflict |= !usable || other || framing->coding_seen;
        framing->length_seen = true;
        reply->has_content_length = 1;
        reply->content_length = length;
    } else if (h->id == HEADER_TRANSFER_ENCODING) {
        // Most clients join a second coding line to the first.
        framing->conflict |= framing->length_seen || framing->coding_seen;
        framing->coding_seen = true;
        reply->chunked = findstring(h->value, 0, h->value_len, "chunked") >= 0;
    }
}

// A head refused for its 64 header lines goes to the client as it came, so
// its body must end where the client sees it end: the framing lines beyond
// the 64th count too, read as the first 64 are, and a line without a colon
// stops nothing there, since the client sees the lines behind it. Lines
// that disagree, or a length there that is no plain number, leave the reply
// without framing: it then ends at the server's close, and so does the
// client connection.
static void frame_by_lines_beyond(HttpReply *reply, const HttpParser *parser)
{
    const char *data = reply->buffer->data;
    Framing framing = {
        http_getheader(reply->headers, reply->header_count, HEADER_CONTENT_LENGTH).data != nullptr,
        http_getheader(reply->headers, reply->header_count, HEADER_TRANSFER_ENCODING).data != nullptr,
        false,
    };
    for (int i = reply->header_count; i < parser->nlines - 1 && !framing.conflict; i++) {
        HttpHeader h;
        if (http_split_header(data, parser->line_end[i] + 1, parser->line_end[i + 1], &h))
            frame_by_line_beyond(reply, &framing, &h);
    }
    if (framing.conflict) {
        reply->has_content_length = 0;
        reply->content_length = 0;
        reply->chunked = 0;
    }
}

HttpParseResult http_parse_reply(HttpReply *reply, HttpParser *parser)
{
    HttpParseResult result = scan_head(reply->buffer, parser, &reply->head_len);
    if (result != PARSE_COMPLETE)
        return result;
    reply->line_len = parser->line_end[0] + 1;
    result = parse_status_line(reply, parser->line_end[0]);
    if (result != PARSE_COMPLETE)
        return result;
    if (Config.enable_sec_error && reply->status == 500)
        return PARSE_SERVER_ERROR;
    parse_reply_headers(reply, parser);
    if (reply->header_count < HTTP_REPLY_MAX_HEADERS)
        return PARSE_COMPLETE;
    frame_by_lines_beyond(reply, parser);
    return PARSE_BAD;
}

// ---------------------------------------------------------------------------
// Reply head writer

static bool is_relayed_header(HeaderId id, uint8_t chunk_encode)
{
    if (id == HEADER_CONNECTION || id == HEADER_PROXY_CONNECTION)
        return false;
    return !(chunk_encode && id == HEADER_TRANSFER_ENCODING);
}

// The status line as received, its version always reading HTTP/1.1.
static void add_status_line(Buffer *out, const HttpReply *reply)
{
    const char *data = reply->buffer->data;
    int version = skipchar(data, 0, reply->line_len - 1, ' ');
    int start = out->len;
    buffer_add(out, data, reply->line_len);
    out->data[start + version + 7] = '1';
}

static void add_reply_headers(Buffer *out, const HttpReply *reply, uint8_t chunk_encode)
{
    for (int i = 0; i < reply->header_count; i++) {
        const HttpHeader *h = &reply->headers[i];
        if (!is_relayed_header(h->id, chunk_encode))
            continue;
        if (h->id != HEADER_SERVER) {
            add_header_line(out, h);
            continue;
        }
        buffer_add(out, h->name, h->name_len);
        add_text(out, ": ");
        add_text(out, HTTP_SERVER_TOKEN);
        add_text(out, "\r\n");
    }
}

void http_write_reply(const HttpReply *reply, const HttpRequest *req, Buffer *out,
                      uint8_t chunk_encode, int32_t session)
{
    add_status_line(out, reply);
    add_reply_headers(out, reply, chunk_encode);
    add_text(out, req->proxy_connection ? "Proxy-Connection: " : "Connection: ");
    bool framed = reply->has_content_length || reply->chunked;
    add_text(out, req->keepalive && framed ? "Keep-Alive\r\n" : "Close\r\n");
    if (chunk_encode)
        add_text(out, "Transfer-Encoding: chunked\r\n");
    if (Config.webserver_count == 0) {
        add_text(out, "Via: 1.1 ");
        buffer_add(out, Config.hostname, static_cast<int>(strnlen(Config.hostname, sizeof Config.hostname)));
        add_text(out, " (quendril/");
        add_text(out, QUENDRIL_VERSION);
        add_text(out, ")\r\n");
    }
    if (Config.enable_sessions == 1 && session != 0) {
        add_text(out, "Set-Cookie: ");
        add_text(out, SESSION_COOKIE_NAME);
        buffer_add_int(out, session);
        add_text(out, "; path=/\r\n");
    }
    add_text(out, "\r\n");
}
