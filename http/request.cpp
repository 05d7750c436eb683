#include "http/request.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

static bool is_valid_port(int64_t port)
{
    return port >= 1 && port <= 65535;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

static bool has_blank(const char *data, int start, int end)
{
    for (int i = start; i < end; i++) {
        if (is_blank(data[i]))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Request line

// The host (and port) of an absolute target "http://host[:port]/path", whose
// host starts at h; *end becomes the offset where its host part ends.
static HttpParseResult parse_absolute_target(HttpRequest *req, int h, int line_end, int *end)
{
    const char *data = req->buffer->data;
    int colon;
    if (h < line_end && data[h] == '[') {
        int bracket = findchar(data, h, line_end, ']');
        if (bracket < 0)
            return PARSE_BAD;
        colon = findchar(data, bracket, line_end, ':');
    } else {
        colon = findchar(data, h, line_end, ':');
    }
    int slash = findchar(data, h, line_end, '/');
    req->port = 80;
    if (colon >= 0 && slash >= 0 && colon < slash) {
        // A port outside 1 to 65535 would be cut to 16 bits later and reach
        // another port than the one the target names.
        int64_t port = read_number(data + colon + 1, slash - colon - 1);
        if (!is_valid_port(port))
            return PARSE_BAD;
        req->port = static_cast<int32_t>(port);
        req->host = data + h;
        req->host_len = colon - h;
    }
    int host_end = slash >= 0 ? slash : findchar(data, h, line_end, ' ');
    // A blank there ends the target for a reader that splits the line at
    // its blanks: it reads another host and path than the proxy does.
    if (host_end < 0 || has_blank(data, h, host_end))
        return PARSE_BAD;
    if (req->host_len == 0) {
        req->host = data + h;
        req->host_len = host_end - h;
    }
    *end = host_end;
    return PARSE_COMPLETE;
}

static bool is_version(const char *data, int at, int line_end, const char *version)
{
    return line_end - at >= 8 && strncasecmp(data + at, version, 8) == 0;
}

// Only blanks may follow the version after a blank: a fourth field there is
// part of the target to a reader that takes the last field as the version
// ("GET /a HTTP/1.1 /admin HTTP/1.1").
static bool has_fourth_field(const char *data, int after_version, int line_end)
{
    int end = line_end > after_version && data[line_end - 1] == '\r' ? line_end - 1 : line_end;
    while (end > after_version && is_blank(data[end - 1]))
        end--;
    return has_blank(data, after_version, end);
}

// Method, optional absolute host, path and version. Spaces are the only
// separators; every search stays before the line's LF.
static HttpParseResult parse_request_line(HttpRequest *req, int line_end)
{
    const char *data = req->buffer->data;
    int start = skipchar(data, 0, line_end, ' ');
    if (start >= line_end)
        return PARSE_BAD;
    int space = findchar(data, start, line_end, ' ');
    if (space < 0)
        return PARSE_BAD;
    req->method = data + start;
    req->method_len = space - start;
    int t = skipchar(data, space, line_end, ' ');
    if (t >= line_end)
        return PARSE_BAD;
    req->port = 80;
    if (line_end - t >= 7 && memcmp(data + t, "http://", 7) == 0) {
        HttpParseResult result = parse_absolute_target(req, t + 7, line_end, &t);
        if (result != PARSE_COMPLETE)
            return result;
    }
    if (data[t] == '/') {
        space = findchar(data, t, line_end, ' ');
        // A server that splits the line at any whitespace reads a tab in
        // the path as the end of the target, and the rest as more fields.
        if (space < 0 || has_blank(data, t, space))
            return PARSE_BAD;
        req->uri = data + t;
        req->uri_len = space - t;
        t = space;
    } else {
        req->uri = "/";
        req->uri_len = 1;
    }
    t = skipchar(data, t, line_end, ' ');
    if (is_version(data, t, line_end, "HTTP/1.0"))
        req->http11 = 0;
    else if (is_version(data, t, line_end, "HTTP/1.1"))
        req->http11 = 1;
    else
        return PARSE_BAD;
    return has_fourth_field(data, t + 8, line_end) ? PARSE_BAD : PARSE_COMPLETE;
}

// ---------------------------------------------------------------------------
// Request headers

static int32_t session_from_cookies(const HttpRequest *req)
{
    constexpr int name_len = sizeof SESSION_COOKIE_NAME - 1;
    for (int i = 0; i < req->header_count; i++) {
        const HttpHeader *h = &req->headers[i];
        if (h->id != HEADER_COOKIE)
            continue;
        int at = findstring(h->value, 0, h->value_len, SESSION_COOKIE_NAME);
        if (at < 0)
            continue;
        int64_t id = read_number(h->value + at + name_len, h->value_len - at - name_len);
        if (id > INT32_MAX)
            return INT32_MAX;
        if (id < INT32_MIN)
            return INT32_MIN;
        return static_cast<int32_t>(id);
    }
    return 0;
}

// The Host header counts only when the request line named no host; a value
// that cannot be used leaves the host empty.
static void host_from_header(HttpRequest *req)
{
    HeaderValue v = http_getheader(req->headers, req->header_count, HEADER_HOST);
    if (v.len <= 0)
        return;
    int colon;
    if (v.data[0] == '[') {
        int bracket = findchar(v.data, 0, v.len, ']');
        if (bracket < 0)
            return;
        colon = findchar(v.data, bracket, v.len, ':');
    } else {
        colon = findchar(v.data, 0, v.len, ':');
    }
    int host_len = v.len;
    req->port = 80;
    if (colon >= 0) {
        int64_t port = read_number(v.data + colon + 1, v.len - colon - 1);
        req->port = is_valid_port(port) ? static_cast<int32_t>(port) : 80;
        host_len = colon;
    }
    if (host_len > 0) {
        req->host = v.data;
        req->host_len = host_len;
    }
}

// An HTTP/1.0 server sends no interim answer, and neither does one that
// reads any other expectation; waiting for it would hold the body back for
// the whole wait.
static bool expects_continue(const HttpRequest *req)
{
    constexpr char expectation[] = "100-continue";
    constexpr int n = sizeof expectation - 1;
    HeaderValue v = http_getheader(req->headers, req->header_count, HEADER_EXPECT);
    int start = 0;
    int end = v.len;
    while (start < end && is_blank(v.data[start]))
        start++;
    while (end > start && is_blank(v.data[end - 1]))
        end--;
    return end - start == n && has_prefix(v.data + start, n, expectation);
}

static void parse_request_headers(HttpRequest *req, const HttpParser *parser)
{
    req->header_count = static_cast<int8_t>(
        getheaders(req->buffer->data, parser, req->headers, HTTP_REQUEST_MAX_HEADERS));
    req->content_length = http_getheader_int(req->headers, req->header_count, HEADER_CONTENT_LENGTH);
    req->keepalive = static_cast<uint8_t>(http_can_keepalive(req->headers, req->header_count, req->http11));
    req->session = session_from_cookies(req);
    HeaderValue proxy = http_getheader(req->headers, req->header_count, HEADER_PROXY_CONNECTION);
    req->proxy_connection = proxy.len > 0;
    req->expect_continue = req->http11 && expects_continue(req);
    if (req->host_len == 0)
        host_from_header(req);
    if (req->host_len > 1 && req->host[0] == '[') {
        req->host++;
        req->host_len -= 2;
    }
}

// ---------------------------------------------------------------------------
// Request smuggling guards: the server reads the head that the proxy
// rebuilds and the body bytes behind it, so any head that a server could
// frame differently from the proxy is refused.

static bool is_token_char(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A control byte that some server could read as a line end or a cut; the
// CR right before the LF is the line end itself.
static bool has_control_byte(const char *data, int start, int lf)
{
    for (int i = start; i < lf; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r' && i == lf - 1)
            continue;
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return false;
}

// A method or a header name: one or more token bytes, so no blank, tab or
// separator that some reader would split it at.
static bool is_token(const char *text, int len)
{
    if (len <= 0)
        return false;
    for (int i = 0; i < len; i++) {
        if (!is_token_char(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// Every line between the request line and the empty line is a header: a
// name that is a token, a colon, and no control byte. That holds for the
// lines beyond the parsed headers too, which the proxy neither reads nor
// writes but a front end may read: one that reads on past a line without a
// colon, or trims bytes around a name, frames by lines the proxy never saw.
// The offset of the line's colon, or -1 when the line is not such a header.
static int header_colon(const char *data, int start, int lf)
{
    int colon = findchar(data, start, lf, ':');
    if (colon < 0 || !is_token(data + start, colon - start) || has_control_byte(data, start, lf))
        return -1;
    return colon;
}

// The scan also ends a head at a line of one byte other than CR; a server
// that takes a bare LF as a line end reads that line as a header and the
// bytes behind it as more of the same head.
static bool ends_at_empty_line(const char *data, int head_len)
{
    return head_len >= 2 && (data[head_len - 2] == '\n' || data[head_len - 2] == '\r');
}

// A server takes all that follows a CONNECT head as tunnel data, whatever
// its target, while the proxy reads a body or a next request there.
static bool is_connect(const HttpRequest *req)
{
    return req->method_len == 7 && has_prefix(req->method, req->method_len, "CONNECT");
}

// Every header line is clean, and only the parsed headers frame the body: a
// Transfer-Encoding anywhere, or a Content-Length that is not the one plain
// length among them, would frame it differently for some reader.
static bool has_clean_header_lines(const HttpRequest *req, const HttpParser *parser)
{
    const char *data = req->buffer->data;
    int lengths = 0;
    for (int i = 1; i < parser->nlines; i++) {
        int start = parser->line_end[i - 1] + 1;
        int lf = parser->line_end[i];
        int colon = header_colon(data, start, lf);
        if (colon < 0)
            return false;
        HeaderId id = http_get_headerid(data + start, colon - start);
        if (id == HEADER_TRANSFER_ENCODING)
            return false;
        if (id != HEADER_CONTENT_LENGTH)
            continue;
        if (i > req->header_count || ++lengths > 1)
            return false;
        const HttpHeader *h = &req->headers[i - 1];
        if (!is_plain_length(h->value, h->value_len))
            return false;
    }
    return true;
}

static bool is_unambiguous_request(const HttpRequest *req, const HttpParser *parser)
{
    return is_token(req->method, req->method_len) && !is_connect(req) &&
           !has_control_byte(req->buffer->data, 0, parser->line_end[0]) &&
           ends_at_empty_line(req->buffer->data, req->head_len) && has_clean_header_lines(req, parser);
}

// ---------------------------------------------------------------------------
// Request filters and parser

constexpr char METHOD_DENY_DATA[] = "HTTP PUT Method";

static HttpParseResult filter_request(HttpRequest *req)
{
    if (Config.enable_sec_method && has_prefix(req->method, req->method_len, "PUT")) {
        req->deny_data = METHOD_DENY_DATA;
        req->deny_data_len = sizeof METHOD_DENY_DATA - 1;
        return PARSE_METHOD_BLOCKED;
    }
    if (req->uri_len > Config.max_url_length)
        return PARSE_BAD;
    // Every path that the length filter lets through is tested, so padding
    // a target to the length limit cannot slip it past the pattern.
    if (Config.enable_sec_overflow && req->uri_len >= 1 &&
        config_pattern_match(Config.overflow_filter, req->uri, req->uri_len)) {
        req->deny_data = req->uri;
        req->deny_data_len = req->uri_len;
        return PARSE_OVERFLOW;
    }
    if (req->host_len == 0 && Config.webserver_count == 0)
        return PARSE_BAD;
    return PARSE_COMPLETE;
}

HttpParseResult http_parse_request(HttpRequest *req, HttpParser *parser)
{
    HttpParseResult result = scan_head(req->buffer, parser, &req->head_len);
    if (result != PARSE_COMPLETE)
        return result;
    result = parse_request_line(req, parser->line_end[0]);
    if (result != PARSE_COMPLETE)
        return result;
    parse_request_headers(req, parser);
    if (!is_unambiguous_request(req, parser))
        return PARSE_BAD;
    return filter_request(req);
}

// ---------------------------------------------------------------------------
// Request head writer

// An IPv6 literal goes out in brackets, or its port could not be told from
// the address; only such a literal can hold a colon in a parsed host.
static void add_host_line(Buffer *out, const HttpRequest *req)
{
    bool literal = memchr(req->host, ':', static_cast<size_t>(req->host_len)) != nullptr;
    add_text(out, "Host: ");
    if (literal)
        add_text(out, "[");
    buffer_add(out, req->host, req->host_len);
    if (literal)
        add_text(out, "]");
    if (Config.webserver_count == 0 && req->port != 80) {
        add_text(out, ":");
        buffer_add_int(out, req->port);
    }
    add_text(out, "\r\n");
}

static void add_client_address(Buffer *out, const SocketAddress *client)
{
    char text[INET6_ADDRSTRLEN + 8];
    if (client->family == AF_INET6) {
        if (inet_ntop(AF_INET6, client->ipv6, text, sizeof text) == nullptr)
            text[0] = '\0';
        add_text(out, text);
        add_text(out, "\r\n");
        return;
    }
    const auto *b = reinterpret_cast<const uint8_t *>(&client->ipv4);
    int n = snprintf(text, sizeof text, "%u.%u.%u.%u\r\n", b[0], b[1], b[2], b[3]);
    buffer_add(out, text, n);
}

// Lines meant for the proxy alone, whatever the Connection lines say: its
// password, the client's keep-alive terms, and the offer of another
// protocol, which the proxy would not tunnel.
constexpr const char *HOP_BY_HOP_NAMES[] = {"proxy-authorization", "keep-alive", "upgrade",
                                            "http2-settings"};

static bool has_name(const HttpHeader *h, const char *name, int len)
{
    return h->name_len == len && strncasecmp(h->name, name, static_cast<size_t>(len)) == 0;
}

// Marks in *dropped the headers that one Connection value names. A named
// Content-Length stays: without it the server would read the body that the
// proxy forwards as a request of its own.
static void mark_named_headers(const HttpRequest *req, const HttpHeader *connection, uint32_t *dropped)
{
    const char *v = connection->value;
    int end = connection->value_len;
    for (int at = 0; at < end;) {
        int comma = findchar(v, at, end, ',');
        int stop = comma < 0 ? end : comma;
        int start = at;
        while (start < stop && is_blank(v[start]))
            start++;
        int last = stop;
        while (last > start && is_blank(v[last - 1]))
            last--;
        for (int i = 0; i < req->header_count; i++) {
            const HttpHeader *h = &req->headers[i];
            if (h->id != HEADER_CONTENT_LENGTH && has_name(h, v + start, last - start))
                *dropped |= 1u << i;
        }
        at = stop + 1;
    }
}

// One bit per parsed header (there are at most 32): those that this hop
// keeps to itself, and those that the proxy writes anew.
static uint32_t hop_by_hop_headers(const HttpRequest *req)
{
    static_assert(HTTP_REQUEST_MAX_HEADERS <= 32, "one bit per header");
    uint32_t dropped = 0;
    for (int i = 0; i < req->header_count; i++) {
        const HttpHeader *h = &req->headers[i];
        if (h->id == HEADER_CONNECTION)
            mark_named_headers(req, h, &dropped);
        bool own = h->id == HEADER_CONNECTION || h->id == HEADER_PROXY_CONNECTION || h->id == HEADER_HOST;
        for (const char *name : HOP_BY_HOP_NAMES)
            own = own || has_name(h, name, static_cast<int>(strlen(name)));
        if (own)
            dropped |= 1u << i;
    }
    return dropped;
}

void http_write_request(const HttpRequest *req, Buffer *out, const SocketAddress *client)
{
    buffer_add(out, req->method, req->method_len);
    add_text(out, " ");
    buffer_add(out, req->uri, req->uri_len);
    add_text(out, req->http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    uint32_t dropped = hop_by_hop_headers(req);
    for (int i = 0; i < req->header_count; i++) {
        if ((dropped & (1u << i)) == 0)
            add_header_line(out, &req->headers[i]);
    }
    add_text(out, req->keepalive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n");
    if (req->host_len > 0)
        add_host_line(out, req);
    add_text(out, "X-Forwarded-For: ");
    add_client_address(out, client);
    add_text(out, "\r\n");
}

// ---------------------------------------------------------------------------
// URL decoding

static bool is_hex_pair(const char *p)
{
    return hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0;
}

static char hex_byte(const char *p)
{
    return static_cast<char>(hex_value(p[0]) * 16 + hex_value(p[1]));
}

// The write position never passes the read position, so one pass in place
// suffices and nothing that a decoding produced is decoded again.
int urldecode(char *text, int n)
{
    int w = 0;
    for (int r = 0; r < n;) {
        char c = text[r];
        int after = n - r - 1;  // bytes behind this one
        if (c == '+') {
            text[w++] = ' ';
            r++;
        } else if (c != '%') {
            text[w++] = c;
            r++;
        } else if (after >= 2 && is_hex_pair(text + r + 1)) {
            text[w++] = hex_byte(text + r + 1);
            r += 3;
        } else if (after >= 2 && text[r + 1] != 'u' && text[r + 1] != 'U') {
            r++;  // a stray percent sign vanishes
        } else if (after >= 5 && text[r + 2] == '0' && text[r + 3] == '0' &&
                   is_hex_pair(text + r + 4)) {
            text[w++] = hex_byte(text + r + 4);
            r += 6;
        } else {
            text[w++] = c;
            r++;
        }
    }
    text[w] = '\0';
    return w;
}
