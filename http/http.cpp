/*
 * Parses HTTP/1.x request and reply heads out of a Buffer and writes them out again for the other
 * side. The caller prepares a record and its parser with an init function, then calls the parse
 * function again as bytes arrive. Start line and headers are split once scan_head has found the
 * end of the head, and requests must then also pass the framing checks and the configured filters.
 * The write functions need a completely parsed record whose Buffer has not moved since. Both sides
 * share the header name map, which the first lookup builds.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

// The order must match the HEADER_ constants, because fill_header_map stores the index of a name
// as its id. Swapping two entries would give both headers the wrong id.
const char *const HeaderStrings[HEADER_NAMES] = {
    "",
    "Authorization",
    "Connection",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Expect",
    "Host",
    "Server",
    "Pragma",
    "Proxy-Connection",
    "Range",
    "Referer",
    "Set-Cookie",
    "Transfer-Encoding",
    "User-Agent",
};

HeaderMapEntry HeaderMap[HEADER_MAP_SIZE];

// Filled lazily by the first lookup; every lookup runs on the main thread.
static int init = 0;

// ---------------------------------------------------------------------------
// Record life

void http_init_request(HttpRequest *req, Buffer *buf, HttpParser *parser)
{
    // Whatever the record held before is overwritten without being released, so a used record has
    // to go through http_free_request first. The zeros matter later: host_len 0 means that no host
    // was found yet, and a null url is skipped on release.
    memset(req, 0, sizeof *req);
    req->buffer = buf;
    // Position 0 and no recorded line feeds make the next scan_head start at the first byte of the
    // Buffer.
    memset(parser, 0, sizeof *parser);
}

// The zeroed fields are also the answers for a reply that lacks a header: has_content_length and
// content_length stay 0 unless a Content-Length line is found.
void http_init_reply(HttpReply *reply, Buffer *buf, HttpParser *parser)
{
    memset(reply, 0, sizeof *reply);
    reply->buffer = buf;
    memset(parser, 0, sizeof *parser);
}

void http_free_request(HttpRequest *req)
{
    // The method, host, uri and deny_data pointers are not released here, since they point into
    // the Buffer or at constants. The url is a Buffer of its own and may be null.
    if (req->url != nullptr)
        buffer_unref(req->url);
    if (req->buffer != nullptr)
        buffer_unref(req->buffer);
    // Clearing the pointers makes a second call harmless, as both null tests then skip the
    // release.
    memset(req, 0, sizeof *req);
}

void http_free_reply(HttpReply *reply)
{
    if (reply->buffer != nullptr)
        buffer_unref(reply->buffer);
    memset(reply, 0, sizeof *reply);
}

// ---------------------------------------------------------------------------
// Scanning

int findchar(const char *data, int start, int end, char c)
{
    // A start of -1, the result of a failed search, gives -1 again, so searches can be chained. An
    // empty range returns before data is touched, which lets a null data pass.
    if (start < 0 || start >= end)
        return -1;
    const void *hit = memchr(data + start, c, static_cast<size_t>(end - start));
    // The result is an offset from data, not from start, so it can serve directly as the start of
    // the next search.
    return hit == nullptr ? -1 : static_cast<int>(static_cast<const char *>(hit) - data);
}

// Returns the offset of the first byte that differs from c, or end when the rest of the range
// consists of c. Callers therefore compare the result with end before they read a byte there.
int skipchar(const char *data, int start, int end, char c)
{
    if (start < 0)
        return -1;
    while (start < end && data[start] == c)
        start++;
    return start;
}

// Ignores letter case and returns an offset from data. A needle longer than the range is refused
// before data is read, so an absent header (null, length 0) can be passed in directly and gives
// -1.
int findstring(const char *data, int start, int end, const char *needle)
{
    int n = static_cast<int>(strlen(needle));
    if (start < 0 || n > end - start)
        return -1;
    for (int p = start; p <= end - n; p++) {
        if (strncasecmp(data + p, needle, static_cast<size_t>(n)) == 0)
            return p;
    }
    return -1;
}

// A case-insensitive prefix test that never reads past the text's length.
static bool has_prefix(const char *text, int len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= 0 && static_cast<size_t>(len) >= n && strncasecmp(text, prefix, n) == 0;
}

// Space plus the codes 9 to 13 (tab, LF, vertical tab, form feed, CR), the set that the C library
// skips before a number, without depending on the locale.
static bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads what the standard library's decimal conversion reads at the start of
// the len bytes (white space, one sign, digits), but never past them. The
// magnitude stops growing beyond 2^33, far enough for every caller to tell
// an overflow from a value in its range.
static int64_t read_number(const char *text, int len)
{
    constexpr int64_t cap = int64_t{1} << 33;
    int i = 0;
    while (i < len && is_space(text[i]))
        i++;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
        // Further digits are still consumed but no longer counted: twelve nines stop at
        // 9999999999, the first value above the cap. The largest possible result, 2^33 * 10 + 9,
        // fits easily in 64 bits.
        if (value <= cap)
            value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// The unsigned 32-bit conversion: a minus negates modulo 2^32 and a
// magnitude beyond 32 bits gives the largest value.
static uint32_t read_uint32(const char *text, int len)
{
    int64_t value = read_number(text, len);
    int64_t magnitude = value < 0 ? -value : value;
    // Tested on the magnitude, so "-4294967296" also gives the largest value, while "-1" passes
    // and becomes 4294967295 through the cast below.
    if (magnitude > int64_t{UINT32_MAX})
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Header table and lookup

static uint32_t hash_byte(char c)
{
    // Folding to lower case has to agree with the strncasecmp in http_get_headerid; otherwise
    // "HOST" would look into another bucket than "Host".
    if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    // A byte of 128 or more counts as its value minus 256.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

// Mixes the first byte, the last two bytes and the length into a bucket from 0 to 100. For "Host"
// h runs 5, 169, 2312, 30172 and 392360, which is bucket 76. Names of one or two bytes go to
// bucket 0, which also keeps name[len - 2] within the text.
int hash_header(const char *name, int len)
{
    constexpr uint32_t modulus = 2147483647u;
    if (len <= 2)
        return 0;
    const char picked[3] = {name[0], name[len - 2], name[len - 1]};
    uint32_t h = 5;
    for (char c : picked)
        h = (13u * h + hash_byte(c)) % modulus;
    h = (13u * h + 31u * static_cast<uint32_t>(len)) % modulus;
    return static_cast<int>(h % HEADER_MAP_SIZE);
}

// Starts at id 1 because the empty name of id 0 must never be found. A name whose bucket is
// already taken replaces the earlier entry without notice, so the bucket of a newly added name has
// to be checked against the others.
static void fill_header_map()
{
    init = 1;
    memset(HeaderMap, 0, sizeof HeaderMap);
    for (HeaderId id = 1; id < HEADER_NAMES; id++) {
        int len = static_cast<int>(strlen(HeaderStrings[id]));
        HeaderMap[hash_header(HeaderStrings[id], len)] = {id, HeaderStrings[id], len};
    }
}

// The name need not end in a NUL. Unlisted names can share a bucket with a listed one ("Hxst"
// lands where "Host" does), so the length and then the whole text are compared; the length test
// comes first and keeps strncasecmp within the name.
HeaderId http_get_headerid(const char *name, int len)
{
    if (!init)
        fill_header_map();
    if (len <= 0)
        return HEADER_UNKNOWN;
    const HeaderMapEntry *entry = &HeaderMap[hash_header(name, len)];
    if (entry->name == nullptr || entry->len != len ||
        strncasecmp(entry->name, name, static_cast<size_t>(len)) != 0)
        return HEADER_UNKNOWN;
    return entry->id;
}

// Splits the lines after the start line and returns how many records were filled. It stops at max
// or at the first line without a colon, and nothing after that point is recorded. In "GET /
// HTTP/1.1\r\nHost: a\r\n\r\n" the recorded line feeds are 15 and 24, so one header is read from
// offset 16, with its colon at 20 and its value at 22.
int getheaders(const char *head, const HttpParser *parser, HttpHeader *headers, int max)
{
    // The first recorded line feed closes the start line, so n lines hold n - 1 headers.
    int n = parser->nlines - 1 < max ? parser->nlines - 1 : max;
    for (int i = 0; i < n; i++) {
        int start = parser->line_end[i] + 1;
        int lf = parser->line_end[i + 1];
        int colon = findchar(head, start, lf, ':');
        if (colon < 0)
            return i;
        HttpHeader *header = &headers[i];
        header->name = head + start;
        header->name_len = colon - start;
        header->id = http_get_headerid(header->name, header->name_len);
        // Spaces are skipped here, but tabs are not, and blanks at the end of the value stay in
        // it. is_plain_length allows for both.
        int value = skipchar(head, colon + 1, lf, ' ');
        int value_end = lf > value && head[lf - 1] == '\r' ? lf - 1 : lf;
        header->value = head + value;
        header->value_len = value_end - value;
    }
    // Negative when no line feed is recorded or when the parser has failed; the loop did not run
    // then.
    return n < 0 ? 0 : n;
}

// The first of several headers with the same id wins. Asking for HEADER_UNKNOWN would return the
// first header that is not in the table, so header_by_name filters that id out beforehand.
HeaderValue http_getheader(const HttpHeader *headers, int count, HeaderId id)
{
    for (int i = 0; i < count; i++) {
        if (headers[i].id == id)
            return {headers[i].value, headers[i].value_len};
    }
    return {nullptr, 0};
}

// An absent header, an empty value and a real 0 all give 0. A caller that must tell them apart
// looks at http_getheader first, as parse_reply_headers does.
uint32_t http_getheader_int(const HttpHeader *headers, int count, HeaderId id)
{
    HeaderValue value = http_getheader(headers, count, id);
    if (value.len <= 0)
        return 0;
    return read_uint32(value.data, value.len);
}

// A name outside the table gives an absent value even when the message carries such a header,
// because its record has id 0 and its name is not searched for.
static HeaderValue header_by_name(const HttpHeader *headers, int count, const char *name)
{
    HeaderId id = http_get_headerid(name, static_cast<int>(strlen(name)));
    if (id == HEADER_UNKNOWN)
        return {nullptr, 0};
    return http_getheader(headers, count, id);
}

HeaderValue http_get_request_header(const HttpRequest *req, const char *name)
{
    return header_by_name(req->headers, req->header_count, name);
}

HeaderValue http_get_reply_header(const HttpReply *reply, const char *name)
{
    return header_by_name(reply->headers, reply->header_count, name);
}

// 1 for Keep-Alive, 0 for close, -1 when the value decides nothing.
static int connection_verdict(HeaderValue value)
{
    // The two prefix tests look at the start of the value: "close, TE" reads as close, and
    // "Upgrade" decides nothing.
    if (value.len <= 0)
        return -1;
    if (has_prefix(value.data, value.len, "Keep-Alive"))
        return 1;
    if (has_prefix(value.data, value.len, "close"))
        return 0;
    return -1;
}

// Connection is asked first, Proxy-Connection only when that decides nothing, and the version
// last: HTTP/1.1 stays open by default and HTTP/1.0 closes. The request and reply parsers must
// therefore set http11 before they call this.
int http_can_keepalive(const HttpHeader *headers, int count, uint8_t http11)
{
    int verdict = connection_verdict(http_getheader(headers, count, HEADER_CONNECTION));
    if (verdict < 0)
        verdict = connection_verdict(http_getheader(headers, count, HEADER_PROXY_CONNECTION));
    if (verdict < 0)
        verdict = http11 ? 1 : 0;
    return verdict;
}

// ---------------------------------------------------------------------------
// Basic credentials

int base64(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // The padding character and every byte outside the alphabet count as 0, so decoding cannot
    // fail; padding just yields zero bytes at the end.
    return 0;
}

// Also sizes the output array in http_get_username: 42 groups give at most 126 decoded bytes.
constexpr int USERNAME_MAX_GROUPS = 42;

// Decodes whole groups of four from text, at most 42 of them; returns the
// number of decoded bytes.
static int decode_base64(const char *text, int len, char *out)
{
    int groups = len / 4 < USERNAME_MAX_GROUPS ? len / 4 : USERNAME_MAX_GROUPS;
    for (int g = 0; g < groups; g++) {
        const char *in = text + 4 * g;
        int a = base64(in[0]), b = base64(in[1]), c = base64(in[2]), d = base64(in[3]);
        // Four 6-bit values make three bytes. "QTpi" gives 16, 19, 41 and 34, hence 16 * 4 + 1 =
        // 65, 314 % 256 = 58 and 2658 % 256 = 98, which is "A:b".
        out[3 * g] = static_cast<char>(a * 4 + b / 16);
        out[3 * g + 1] = static_cast<char>((b * 16 + c / 4) % 256);
        out[3 * g + 2] = static_cast<char>((c * 64 + d) % 256);
    }
    return 3 * groups;
}

void http_get_username(const HttpRequest *req, char *name, int capacity)
{
    // Set first, so each early return below leaves an empty text.
    name[0] = '\0';
    HeaderValue value = http_getheader(req->headers, req->header_count, HEADER_AUTHORIZATION);
    if (value.len < 6 || strncasecmp(value.data, "Basic", 5) != 0)
        return;
    // Offset 6 is the byte after "Basic" and its separator; the length test above guarantees that
    // this start is not past the value.
    int start = skipchar(value.data, 6, value.len, ' ');
    char decoded[3 * USERNAME_MAX_GROUPS];
    int n = decode_base64(value.data + start, value.len - start, decoded);
    const void *colon = memchr(decoded, ':', static_cast<size_t>(n));
    // Without a colon in the decoded bytes there is no user name to report. This also covers a
    // name too long for its colon to fall within the 126 bytes.
    if (colon == nullptr)
        return;
    int user_len = static_cast<int>(static_cast<const char *>(colon) - decoded);
    // A longer name is cut so that the terminating NUL fits into capacity.
    if (user_len > capacity - 1)
        user_len = capacity - 1;
    memcpy(name, decoded, static_cast<size_t>(user_len));
    name[user_len] = '\0';
}

// ---------------------------------------------------------------------------
// Head scan, shared by the request and the reply parser

// Resumes at parser->pos and records every line feed; the head ends at a
// line feed (at offset 2 or more) whose line is empty or one byte long. Only
// offsets are kept, so the caller may move the bytes between calls.
static HttpParseResult scan_head(const Buffer *buf, HttpParser *parser, int32_t *head_len)
{
    // Once there were too many line feeds the parser stays failed, and later calls with more bytes
    // give the same answer.
    if (parser->nlines < 0)
        return PARSE_BAD;
    const char *data = buf->data;
    for (int i = parser->pos; i < buf->len; i++) {
        if (data[i] != '\n')
            continue;
        // Tested before the store, so line_end is never written past its last entry. The empty
        // line at the end of the head takes up an entry too.
        if (parser->nlines == HTTP_MAX_LINES) {
            parser->nlines = -1;
            parser->pos = i + 1;
            return PARSE_BAD;
        }
        parser->line_end[parser->nlines++] = i;
        // The test i > 1 keeps data[i - 2] inside the Buffer. A match means that an earlier line
        // feed was recorded, so line_end[0] is valid whenever the scan completes.
        if (i > 1 && (data[i - 1] == '\n' || data[i - 2] == '\n')) {
            parser->pos = i + 1;
            parser->nlines--;  // the final line feed ends no request or header line
            *head_len = i + 1;
            return PARSE_COMPLETE;
        }
    }
    // Everything up to here has been searched. The next call reads just the new bytes, apart from
    // the two bytes it looks back at behind a line feed.
    parser->pos = buf->len;
    return PARSE_INCOMPLETE;
}

// Takes 64 bits so that a value from read_number is judged before it is narrowed. Text without
// digits reads as 0 and is no valid port.
static bool is_valid_port(int64_t port)
{
    return port >= 1 && port <= 65535;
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
        // Searching from the bracket on passes over the colons inside an IPv6 literal, so the one
        // found can start a port.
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
    if (host_end < 0)
        return PARSE_BAD;
    // No port was split off, so the host reaches up to the end of the host part. The test relies
    // on host_len being zeroed by http_init_request.
    if (req->host_len == 0) {
        req->host = data + h;
        req->host_len = host_end - h;
    }
    *end = host_end;
    return PARSE_COMPLETE;
}

static bool is_version(const char *data, int at, int line_end, const char *version)
{
    // The length test keeps the comparison of 8 bytes before the line feed.
    return line_end - at >= 8 && strncasecmp(data + at, version, 8) == 0;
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
    // For an absolute target, t moves on to the end of the host part, so the path is read the same
    // way for both forms.
    if (line_end - t >= 7 && memcmp(data + t, "http://", 7) == 0) {
        HttpParseResult result = parse_absolute_target(req, t + 7, line_end, &t);
        if (result != PARSE_COMPLETE)
            return result;
    }
    if (data[t] == '/') {
        space = findchar(data, t, line_end, ' ');
        if (space < 0)
            return PARSE_BAD;
        req->uri = data + t;
        req->uri_len = space - t;
        t = space;
    } else {
        // A line without a target, "GET HTTP/1.1", becomes a request for "/". Any other target
        // that does not start with a slash, such as "*", is still in front of t and fails the
        // version test below.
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
    return PARSE_COMPLETE;
}

// ---------------------------------------------------------------------------
// Request headers

constexpr char SESSION_COOKIE_NAME[] = "quendril=";

// The first Cookie header that contains the name decides. In "a=1; quendril=42; b=2" the name is
// found at 5, reading starts at 14 and stops at the semicolon with 42. Without digits the result
// is 0, which means no session.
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
        // Values outside 32 bits are clamped instead of wrapped, so an oversized number cannot
        // turn into some other small id.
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
        // An unusable port falls back to 80 here, whereas parse_absolute_target refuses the
        // request for it.
        req->port = is_valid_port(port) ? static_cast<int32_t>(port) : 80;
        host_len = colon;
    }
    if (host_len > 0) {
        req->host = v.data;
        req->host_len = host_len;
    }
}

// Runs after parse_request_line, because the keepalive default needs http11 and the Host header is
// consulted only when host_len is still 0. The values read here are not yet checked;
// is_unambiguous_request judges the same records afterwards.
static void parse_request_headers(HttpRequest *req, const HttpParser *parser)
{
    // The narrowing loses nothing, since getheaders returns at most 32.
    req->header_count = static_cast<int8_t>(
        getheaders(req->buffer->data, parser, req->headers, HTTP_REQUEST_MAX_HEADERS));
    req->content_length = http_getheader_int(req->headers, req->header_count, HEADER_CONTENT_LENGTH);
    req->keepalive = static_cast<uint8_t>(http_can_keepalive(req->headers, req->header_count, req->http11));
    req->session = session_from_cookies(req);
    HeaderValue proxy = http_getheader(req->headers, req->header_count, HEADER_PROXY_CONNECTION);
    req->proxy_connection = proxy.len > 0;
    HeaderValue expect = http_getheader(req->headers, req->header_count, HEADER_EXPECT);
    req->expect_continue = findstring(expect.data, 0, expect.len, "100-continue") >= 0;
    if (req->host_len == 0)
        host_from_header(req);
    // Both host sources keep the brackets, so "[a:b]" is cut to "a:b" in this one place and
    // add_host_line puts them back. The length test keeps host_len from going negative.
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
    // strchr also finds the terminating NUL of its list, so a zero byte has to be excluded
    // explicitly.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A control byte that some server could read as a line end or a cut; the
// CR right before the LF is the line end itself.
static bool has_control_byte(const char *data, int start, int lf)
{
    for (int i = start; i < lf; i++) {
        // Unsigned, because bytes of 128 and more would be negative in a signed char and count as
        // control bytes. A tab is allowed.
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r' && i == lf - 1)
            continue;
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return false;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// One or more digits with optional blanks around them, at most 4294967295.
static bool is_plain_length(const char *value, int len)
{
    // Accepts " 42 " and refuses an empty value, "+5", "4 2" and "4294967296". Signs and trailing
    // text have to be refused here because read_number would take them.
    int i = 0;
    while (i < len && is_blank(value[i]))
        i++;
    int digits = i;
    uint64_t number = 0;
    for (; i < len && value[i] >= '0' && value[i] <= '9'; i++) {
        number = number * 10 + static_cast<uint64_t>(value[i] - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however many digits follow.
        if (number > UINT32_MAX)
            return false;
    }
    if (i == digits)
        return false;
    while (i < len && is_blank(value[i]))
        i++;
    return i == len;
}

// Blanks are not token characters, so "Host : a" is refused. Its name would be "Host " with five
// bytes, which the table does not know, and the header would otherwise pass as an unknown one.
static bool is_clean_header(const HttpHeader *h)
{
    if (h->name_len == 0)
        return false;
    for (int i = 0; i < h->name_len; i++) {
        if (!is_token_char(static_cast<unsigned char>(h->name[i])))
            return false;
    }
    return true;
}

// Needs the records of getheaders: header i ends at line_end[i + 1], as entry 0 closes the request
// line. Any Transfer-Encoding is refused, which leaves Content-Length as the one framing of a
// request body.
static bool is_unambiguous_request(const HttpRequest *req, const HttpParser *parser)
{
    const char *data = req->buffer->data;
    if (has_control_byte(data, 0, parser->line_end[0]))
        return false;
    int lengths = 0;
    for (int i = 0; i < req->header_count; i++) {
        const HttpHeader *h = &req->headers[i];
        if (has_control_byte(data, static_cast<int>(h->name - data), parser->line_end[i + 1]))
            return false;
        if (!is_clean_header(h) || h->id == HEADER_TRANSFER_ENCODING)
            return false;
        // A second Content-Length is refused even when it repeats the same number.
        if (h->id == HEADER_CONTENT_LENGTH &&
            (++lengths > 1 || !is_plain_length(h->value, h->value_len)))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Request filters and parser

constexpr char METHOD_DENY_DATA[] = "HTTP PUT Method";

static HttpParseResult filter_request(HttpRequest *req)
{
    // The method is compared as a prefix in any letter case, so "put" is blocked as well.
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
    // With no web server configured, the host in the request is needed, so a request without one
    // is refused.
    if (req->host_len == 0 && Config.webserver_count == 0)
        return PARSE_BAD;
    return PARSE_COMPLETE;
}

// After PARSE_INCOMPLETE, call again with the same record and parser once more bytes are in the
// Buffer. PARSE_METHOD_BLOCKED and PARSE_OVERFLOW come last, when the record is fully filled and
// deny_data is set.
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

static void add_text(Buffer *out, const char *text)
{
    buffer_add(out, text, static_cast<int>(strlen(text)));
}

// The line is rebuilt rather than copied, so the separator becomes one colon and one space and a
// bare LF becomes CRLF.
static void add_header_line(Buffer *out, const HttpHeader *h)
{
    buffer_add(out, h->name, h->name_len);
    add_text(out, ": ");
    buffer_add(out, h->value, h->value_len);
    add_text(out, "\r\n");
}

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
    // The port is written only when no web servers are configured, and 80 is left out as the
    // default of HTTP.
    if (Config.webserver_count == 0 && req->port != 80) {
        add_text(out, ":");
        buffer_add_int(out, req->port);
    }
    add_text(out, "\r\n");
}

static void add_client_address(Buffer *out, const SocketAddress *client)
{
    // Large enough for the longest IPv6 text, and also for the longest IPv4 line, which takes 17
    // bytes and a NUL.
    char text[INET6_ADDRSTRLEN + 8];
    if (client->family == AF_INET6) {
        if (inet_ntop(AF_INET6, client->ipv6, text, sizeof text) == nullptr)
            text[0] = '\0';
        add_text(out, text);
        add_text(out, "\r\n");
        return;
    }
    // The bytes are printed in memory order, so the first byte of ipv4 becomes the first number
    // whatever the byte order of the machine.
    const auto *b = reinterpret_cast<const uint8_t *>(&client->ipv4);
    int n = snprintf(text, sizeof text, "%u.%u.%u.%u\r\n", b[0], b[1], b[2], b[3]);
    buffer_add(out, text, n);
}

void http_write_request(const HttpRequest *req, Buffer *out, const SocketAddress *client)
{
    buffer_add(out, req->method, req->method_len);
    add_text(out, " ");
    buffer_add(out, req->uri, req->uri_len);
    add_text(out, req->http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    for (int i = 0; i < req->header_count; i++) {
        const HttpHeader *h = &req->headers[i];
        // These three are written anew below; copying them as well would send them twice. An
        // X-Forwarded-For from the client is not in the table, so it is copied and the line below
        // is added to it.
        if (h->id != HEADER_CONNECTION && h->id != HEADER_PROXY_CONNECTION && h->id != HEADER_HOST)
            add_header_line(out, h);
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

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads two bytes without a length check; urldecode makes sure that they exist.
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
    // The text needs room for n + 1 bytes, because the NUL lands at offset n when nothing shrinks.
    // "%41+%u0042%zz" becomes "A Bzz" and returns 5. A "%00" puts a zero byte inside the text, so
    // callers go by the returned length.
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
    // The version comparisons read 8 bytes, so a shorter line has to be refused first.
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
    // Text without digits reads as 0, so "HTTP/1.1 OK" is refused by the lower limit.
    if (status < STATUS_MIN || status > STATUS_MAX)
        return PARSE_BAD;
    reply->status = static_cast<int32_t>(status);
    return PARSE_COMPLETE;
}

static void parse_reply_headers(HttpReply *reply, const HttpParser *parser)
{
    reply->header_count = getheaders(reply->buffer->data, parser, reply->headers, HTTP_REPLY_MAX_HEADERS);
    HeaderValue length = http_getheader(reply->headers, reply->header_count, HEADER_CONTENT_LENGTH);
    // Tests data rather than the length, because an empty Content-Length is present too and counts
    // as a length of 0.
    if (length.data != nullptr) {
        reply->content_length = http_getheader_int(reply->headers, reply->header_count, HEADER_CONTENT_LENGTH);
        // All ones is also what a minus one or an overflow reads as: no length.
        reply->has_content_length = reply->content_length != UINT32_MAX;
        if (!reply->has_content_length)
            reply->content_length = 0;
    }
    HeaderValue coding = http_getheader(reply->headers, reply->header_count, HEADER_TRANSFER_ENCODING);
    // Any occurrence in the value counts, in any letter case, so "gzip, chunked" sets the flag. An
    // absent header gives null and 0, which findstring answers with -1.
    reply->chunked = findstring(coding.data, 0, coding.len, "chunked") >= 0;
    reply->keepalive = static_cast<uint8_t>(http_can_keepalive(reply->headers, reply->header_count, reply->http11));
}

// Resumable in the same way as http_parse_request. After PARSE_SERVER_ERROR the status is set, but
// the headers have not been read, so header_count and the framing fields still hold their zeros.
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
    // getheaders stops at the limit without saying whether more lines followed, so a full array is
    // treated as too many headers.
    return reply->header_count == HTTP_REPLY_MAX_HEADERS ? PARSE_BAD : PARSE_COMPLETE;
}

// ---------------------------------------------------------------------------
// Reply head writer

static bool is_relayed_header(HeaderId id, uint8_t chunk_encode)
{
    if (id == HEADER_CONNECTION || id == HEADER_PROXY_CONNECTION)
        return false;
    // When chunk_encode is set, http_write_reply adds its own Transfer-Encoding line, and relaying
    // the received one would duplicate it.
    return !(chunk_encode && id == HEADER_TRANSFER_ENCODING);
}

// The status line as received, its version always reading HTTP/1.1.
static void add_status_line(Buffer *out, const HttpReply *reply)
{
    const char *data = reply->buffer->data;
    int version = skipchar(data, 0, reply->line_len - 1, ' ');
    // Kept as an offset because adding to out can move its data; the byte is patched through
    // out->data afterwards.
    int start = out->len;
    buffer_add(out, data, reply->line_len);
    // Byte 7 of "HTTP/1.0" is the minor version. Leading spaces are copied as well, so their count
    // is added. An accepted reply is needed, since parse_status_line has checked that the 8 bytes
    // are there.
    out->data[start + version + 7] = '1';
}

static void add_reply_headers(Buffer *out, const HttpReply *reply, uint8_t chunk_encode)
{
    for (int i = 0; i < reply->header_count; i++) {
        const HttpHeader *h = &reply->headers[i];
        if (!is_relayed_header(h->id, chunk_encode))
            continue;
        // Server keeps the received spelling of its name but gets HTTP_SERVER_TOKEN as its value.
        // A reply without this header gets none.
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

// Uses the request for the connection answer: its proxy_connection picks the header name and its
// keepalive says whether the client wants to stay connected.
void http_write_reply(const HttpReply *reply, const HttpRequest *req, Buffer *out,
                      uint8_t chunk_encode, int32_t session)
{
    add_status_line(out, reply);
    add_reply_headers(out, reply, chunk_encode);
    add_text(out, req->proxy_connection ? "Proxy-Connection: " : "Connection: ");
    // Without a length or chunks, the end of the connection is what ends the body, so Close is
    // announced even if the client asked for Keep-Alive.
    bool framed = reply->has_content_length || reply->chunked;
    add_text(out, req->keepalive && framed ? "Keep-Alive\r\n" : "Close\r\n");
    if (chunk_encode)
        add_text(out, "Transfer-Encoding: chunked\r\n");
    if (Config.webserver_count == 0) {
        add_text(out, "Via: 1.1 ");
        // strnlen keeps the read inside the array even if the host name fills it without a NUL.
        buffer_add(out, Config.hostname, static_cast<int>(strnlen(Config.hostname, sizeof Config.hostname)));
        add_text(out, " (quendril/");
        add_text(out, QUENDRIL_VERSION);
        add_text(out, ")\r\n");
    }
    // Session 0 stands for none and sets no cookie. The number written here is what
    // session_from_cookies reads back from a later request.
    if (Config.enable_sessions == 1 && session != 0) {
        add_text(out, "Set-Cookie: ");
        add_text(out, SESSION_COOKIE_NAME);
        buffer_add_int(out, session);
        add_text(out, "; path=/\r\n");
    }
    add_text(out, "\r\n");
}
