/*
 * Turns the raw head of an HTTP message into line offsets, then into name and value views, and
 * answers questions about them by header id. scan_head runs first, over as many calls as the head
 * needs to arrive; getheaders then cuts the recorded lines into HttpHeader entries, which the
 * lookup functions search. Those entries point into the head's own bytes, so they hold only while
 * these stay in place. Ids come from a hash table shared by the whole program and built from
 * HeaderStrings on the first lookup.
 */
#include "http/header.h"

#include <strings.h>

#include <cstring>

// The index of a name is its HeaderId, so the order here must match the ids. Index 0 is the slot
// for no name and is not entered in the map.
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

// One entry per slot, without chaining or probing: if two table names hashed to one slot, the
// later would replace the earlier, so a new name needs a slot of its own.
HeaderMapEntry HeaderMap[HEADER_MAP_SIZE];

// Filled lazily by the first lookup; every lookup runs on the main thread.
static int init = 0;

// ---------------------------------------------------------------------------
// Record life

void http_init_request(HttpRequest *req, Buffer *buf, HttpParser *parser)
{
    memset(req, 0, sizeof *req);
    // The pointer is stored without taking a reference, yet http_free_request drops one: the
    // caller's reference passes to the record.
    req->buffer = buf;
    memset(parser, 0, sizeof *parser);
}

void http_init_reply(HttpReply *reply, Buffer *buf, HttpParser *parser)
{
    memset(reply, 0, sizeof *reply);
    reply->buffer = buf;
    memset(parser, 0, sizeof *parser);
}

void http_free_request(HttpRequest *req)
{
    if (req->url != nullptr)
        buffer_unref(req->url);
    if (req->buffer != nullptr)
        buffer_unref(req->buffer);
    // Clearing the pointers makes a second call harmless, as it finds nothing left to release.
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
    // An empty or reversed range must stop here, since end - start is cast to an unsigned size
    // below.
    if (start < 0 || start >= end)
        return -1;
    const void *hit = memchr(data + start, c, static_cast<size_t>(end - start));
    return hit == nullptr ? -1 : static_cast<int>(static_cast<const char *>(hit) - data);
}

// Unlike findchar, running out of bytes is no failure: the result is then end, which callers use
// as the start of an empty value.
int skipchar(const char *data, int start, int end, char c)
{
    if (start < 0)
        return -1;
    while (start < end && data[start] == c)
        start++;
    return start;
}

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

// A case-insensitive prefix test that never reads past the text's length.
bool has_prefix(const char *text, int len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= 0 && static_cast<size_t>(len) >= n && strncasecmp(text, prefix, n) == 0;
}

static bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads what the standard library's decimal conversion reads at the start of
// the len bytes (white space, one sign, digits), but never past them. The
// magnitude stops growing beyond 2^33, far enough for every caller to tell
// an overflow from a value in its range.
int64_t read_number(const char *text, int len)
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
        // The test comes before the multiplication, so the value can pass the cap once, to at most
        // 85899345929, and cannot overflow 64 bits. Further digits are still stepped over.
        if (value <= cap)
            value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Stricter than read_number: the whole value must be digits with optional blanks around them, so a
// sign, a list or trailing text fails. 4294967295 passes and 4294967296 does not.
bool is_plain_length(const char *value, int len)
{
    int i = 0;
    while (i < len && is_blank(value[i]))
        i++;
    int digits = i;
    uint64_t number = 0;
    for (; i < len && value[i] >= '0' && value[i] <= '9'; i++) {
        number = number * 10 + static_cast<uint64_t>(value[i] - '0');
        if (number > UINT32_MAX)
            return false;
    }
    if (i == digits)
        return false;
    while (i < len && is_blank(value[i]))
        i++;
    return i == len;
}

// The unsigned 32-bit conversion: a minus negates modulo 2^32 and a
// magnitude beyond 32 bits gives the largest value.
static uint32_t read_uint32(const char *text, int len)
{
    int64_t value = read_number(text, len);
    int64_t magnitude = value < 0 ? -value : value;
    if (magnitude > int64_t{UINT32_MAX})
        return UINT32_MAX;
    // The cast does the wrapping: "-1" becomes 4294967295.
    return static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Header table and lookup

static uint32_t hash_byte(char c)
{
    // Folding case here puts "HOST" and "host" in the same slot, as the case-insensitive
    // comparison in the lookup requires.
    if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    // A byte of 128 or more counts as its value minus 256.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

int hash_header(const char *name, int len)
{
    constexpr uint32_t modulus = 2147483647u;
    // Keeps name[len - 2] inside the name; such short names all share slot 0.
    if (len <= 2)
        return 0;
    const char picked[3] = {name[0], name[len - 2], name[len - 1]};
    uint32_t h = 5;
    // The product may wrap at 32 bits, which is well defined for unsigned values and does no harm,
    // as the table is filled with this same function. "Host" goes 5, 169, 2312, 30172, then 392360
    // with its length mixed in.
    for (char c : picked)
        h = (13u * h + hash_byte(c)) % modulus;
    h = (13u * h + 31u * static_cast<uint32_t>(len)) % modulus;
    return static_cast<int>(h % HEADER_MAP_SIZE);
}

static void fill_header_map()
{
    init = 1;
    memset(HeaderMap, 0, sizeof HeaderMap);
    for (HeaderId id = 1; id < HEADER_NAMES; id++) {
        int len = static_cast<int>(strlen(HeaderStrings[id]));
        HeaderMap[hash_header(HeaderStrings[id], len)] = {id, HeaderStrings[id], len};
    }
}

HeaderId http_get_headerid(const char *name, int len)
{
    if (!init)
        fill_header_map();
    if (len <= 0)
        return HEADER_UNKNOWN;
    const HeaderMapEntry *entry = &HeaderMap[hash_header(name, len)];
    // The hash sees just three letters and the length, so "Hest" lands in the slot of "Host"; the
    // full comparison tells them apart. A null name marks an unused slot.
    if (entry->name == nullptr || entry->len != len ||
        strncasecmp(entry->name, name, static_cast<size_t>(len)) != 0)
        return HEADER_UNKNOWN;
    return entry->id;
}

bool http_split_header(const char *head, int start, int lf, HttpHeader *header)
{
    int colon = findchar(head, start, lf, ':');
    if (colon < 0)
        return false;
    header->name = head + start;
    header->name_len = colon - start;
    header->id = http_get_headerid(header->name, header->name_len);
    int value = skipchar(head, colon + 1, lf, ' ');
    // The test against value keeps an empty value from looking back at the colon. In "Host: a\r\n"
    // the value starts at 6, lf is 8 and the CR at 7 is dropped, leaving length 1.
    int value_end = lf > value && head[lf - 1] == '\r' ? lf - 1 : lf;
    header->value = head + value;
    header->value_len = value_end - value;
    return true;
}

int getheaders(const char *head, const HttpParser *parser, HttpHeader *headers, int max)
{
    // The first line is the request or status line, hence one header fewer than lines. With line
    // feeds recorded at 15 and 24, the single header spans 16 up to 24.
    int n = parser->nlines - 1 < max ? parser->nlines - 1 : max;
    for (int i = 0; i < n; i++) {
        // A line without a colon ends the list: the headers before it are kept and those after it
        // are not read.
        if (!http_split_header(head, parser->line_end[i] + 1, parser->line_end[i + 1], &headers[i]))
            return i;
    }
    return n < 0 ? 0 : n;
}

// The first of several equal headers wins. A null pointer means absent, whereas a header with an
// empty value gives a pointer and length 0.
HeaderValue http_getheader(const HttpHeader *headers, int count, HeaderId id)
{
    for (int i = 0; i < count; i++) {
        if (headers[i].id == id)
            return {headers[i].value, headers[i].value_len};
    }
    return {nullptr, 0};
}

// An absent header, an empty value and text without a leading number all give 0, so a caller that
// must tell them apart needs http_getheader.
uint32_t http_getheader_int(const HttpHeader *headers, int count, HeaderId id)
{
    HeaderValue value = http_getheader(headers, count, id);
    if (value.len <= 0)
        return 0;
    return read_uint32(value.data, value.len);
}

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
    if (value.len <= 0)
        return -1;
    // Just the start of the value counts: "close, x" decides, "x, close" does not.
    if (has_prefix(value.data, value.len, "Keep-Alive"))
        return 1;
    if (has_prefix(value.data, value.len, "close"))
        return 0;
    return -1;
}

// Connection is asked first, Proxy-Connection only if that decides nothing, and the protocol
// version last: HTTP/1.1 stays open by default, older versions close.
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
    // Padding "=" also lands here, so it decodes to zero bits and the output length stays a
    // multiple of three.
    return 0;
}

constexpr int USERNAME_MAX_GROUPS = 42;

// Decodes whole groups of four from text, at most 42 of them; returns the
// number of decoded bytes.
static int decode_base64(const char *text, int len, char *out)
{
    int groups = len / 4 < USERNAME_MAX_GROUPS ? len / 4 : USERNAME_MAX_GROUPS;
    for (int g = 0; g < groups; g++) {
        const char *in = text + 4 * g;
        int a = base64(in[0]), b = base64(in[1]), c = base64(in[2]), d = base64(in[3]);
        // "YTpi" has the values 24, 19, 41 and 34, which give 97, 58 and 98: "a:b".
        out[3 * g] = static_cast<char>(a * 4 + b / 16);
        out[3 * g + 1] = static_cast<char>((b * 16 + c / 4) % 256);
        out[3 * g + 2] = static_cast<char>((c * 64 + d) % 256);
    }
    return 3 * groups;
}

// The name comes back empty unless a colon is found in the decoded bytes, and is cut to fit;
// capacity must be at least 1 for the closing NUL.
void http_get_username(const HttpRequest *req, char *name, int capacity)
{
    name[0] = '\0';
    HeaderValue value = http_getheader(req->headers, req->header_count, HEADER_AUTHORIZATION);
    if (value.len < 6 || strncasecmp(value.data, "Basic", 5) != 0)
        return;
    // The length test above guarantees that 6 is within the value, so the length left for decoding
    // cannot be negative.
    int start = skipchar(value.data, 6, value.len, ' ');
    char decoded[3 * USERNAME_MAX_GROUPS];
    int n = decode_base64(value.data + start, value.len - start, decoded);
    const void *colon = memchr(decoded, ':', static_cast<size_t>(n));
    if (colon == nullptr)
        return;
    int user_len = static_cast<int>(static_cast<const char *>(colon) - decoded);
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
HttpParseResult scan_head(const Buffer *buf, HttpParser *parser, int32_t *head_len)
{
    // A count of -1 marks a head that had too many lines, so later calls go on refusing it until
    // the parser is initialised again.
    if (parser->nlines < 0)
        return PARSE_BAD;
    const char *data = buf->data;
    for (int i = parser->pos; i < buf->len; i++) {
        if (data[i] != '\n')
            continue;
        if (parser->nlines == HTTP_MAX_LINES) {
            parser->nlines = -1;
            parser->pos = i + 1;
            return PARSE_BAD;
        }
        parser->line_end[parser->nlines++] = i;
        // This looks back up to two bytes, possibly into an earlier piece, so the buffer must
        // still hold the head from its start at the same offsets.
        if (i > 1 && (data[i - 1] == '\n' || data[i - 2] == '\n')) {
            parser->pos = i + 1;
            parser->nlines--;  // the final line feed ends no request or header line
            *head_len = i + 1;
            return PARSE_COMPLETE;
        }
    }
    // The next call starts at the first new byte, with the line feeds found so far kept in the
    // parser.
    parser->pos = buf->len;
    return PARSE_INCOMPLETE;
}

// ---------------------------------------------------------------------------
// Head writing, shared by the request and the reply writer

void add_text(Buffer *out, const char *text)
{
    buffer_add(out, text, static_cast<int>(strlen(text)));
}

// Name and value go out by length, as they are not NUL-terminated, while the separator and line
// end are written anew whatever the received line had.
void add_header_line(Buffer *out, const HttpHeader *h)
{
    buffer_add(out, h->name, h->name_len);
    add_text(out, ": ");
    buffer_add(out, h->value, h->value_len);
    add_text(out, "\r\n");
}
