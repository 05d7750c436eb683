/*
 * Tests the HTTP head code: header lookup, the request and reply parsers, the two head writers and
 * URL decoding. The HttpTest fixture holds one request, one reply and one parser that both kinds
 * of parse share; its helpers put bytes into a pool Buffer, start a fresh parse and return the
 * verdict, after which a test reads the parsed fields or has a head written from them. A write
 * helper therefore works on whatever the last parse, or a field set by hand, left in the fixture.
 * SetUp assigns the global Config values that the tests change, so a test may alter them without
 * putting them back. Most tests are tables of inputs and expected results run through one loop.
 */
#include "http/http.h"
#include "support/pools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Parsed fields are slices of a larger head with no NUL behind them, so the length decides where
// the text ends. A null pointer becomes the empty string, which lets a field that was not found be
// compared with "".
std::string text(const char *data, int len)
{
    return data == nullptr ? std::string() : std::string(data, static_cast<size_t>(len));
}

// The result is a copy, so it stays usable after the caller has dropped its reference to the
// buffer.
std::string buffer_text(const Buffer *buf)
{
    return std::string(buf->data, static_cast<size_t>(buf->len));
}

// A count of zero gives the empty string. Tests use this to build heads just below and just above
// the limits on header lines.
std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

// Every field that a parser fills, as one comparable text.
std::string describe(HttpParseResult result, const HttpRequest &r)
{
    // Fields are compared as text and not by address, because the same head parsed whole and
    // parsed byte by byte lies in different buffers. to_string matters for the one-byte flags too:
    // appended directly, they would become raw characters instead of digits.
    std::string out = "result=" + std::to_string(result) + " head_len=" + std::to_string(r.head_len) +
                      " method=" + text(r.method, r.method_len) + " host=" + text(r.host, r.host_len) +
                      " port=" + std::to_string(r.port) + " uri=" + text(r.uri, r.uri_len) +
                      " http11=" + std::to_string(r.http11) + " keepalive=" + std::to_string(r.keepalive) +
                      " length=" + std::to_string(r.content_length) + " session=" + std::to_string(r.session) +
                      " proxy=" + std::to_string(r.proxy_connection) + " expect=" +
                      std::to_string(r.expect_continue) + " deny=" + text(r.deny_data, r.deny_data_len);
    // Only the first header_count entries are described, so slots past the count cannot make two
    // equal parses look different.
    for (int i = 0; i < r.header_count; i++) {
        const HttpHeader &h = r.headers[i];
        out += " [" + std::to_string(h.id) + " " + text(h.name, h.name_len) + "=" + text(h.value, h.value_len) + "]";
    }
    return out;
}

// The reply is taken by reference, and calls such as describe(parse_reply(head), reply) depend on
// that: the order in which arguments are evaluated is unspecified, but the fields are read in the
// body, after the parse has run. Passing by value could copy the reply before the parse.
std::string describe(HttpParseResult result, const HttpReply &r)
{
    std::string out = "result=" + std::to_string(result) + " line_len=" + std::to_string(r.line_len) +
                      " head_len=" + std::to_string(r.head_len) + " status=" + std::to_string(r.status) +
                      " length=" + std::to_string(r.content_length) + " has_length=" +
                      std::to_string(r.has_content_length) + " http11=" + std::to_string(r.http11) +
                      " chunked=" + std::to_string(r.chunked) + " keepalive=" + std::to_string(r.keepalive);
    for (int i = 0; i < r.header_count; i++) {
        const HttpHeader &h = r.headers[i];
        out += " [" + std::to_string(h.id) + " " + text(h.name, h.name_len) + "=" + text(h.value, h.value_len) + "]";
    }
    return out;
}

// The name is left empty because the functions tested with these headers find them by id. The
// value is not copied, so the caller's string must outlive the header; the string literals passed
// here do.
HttpHeader header(HeaderId id, const char *value)
{
    return {id, "", 0, value, static_cast<int32_t>(strlen(value))};
}

// The address must be a valid dotted literal, since the result of inet_pton is not looked at.
// Address and port are stored in network byte order. The port appears in no expected head, because
// X-Forwarded-For carries the address alone.
SocketAddress ipv4_client(const char *address)
{
    SocketAddress addr{};
    addr.family = AF_INET;
    inet_pton(AF_INET, address, &addr.ipv4);
    addr.port = htons(40000);
    return addr;
}

SocketAddress ipv6_client(const char *address)
{
    SocketAddress addr{};
    addr.family = AF_INET6;
    inet_pton(AF_INET6, address, addr.ipv6);
    addr.port = htons(40000);
    return addr;
}

// GoogleTest builds a new fixture for each test, so no parse state carries over. The pool is
// declared before the request and reply and is destroyed after them; their buffers go back to it
// in TearDown, while it still exists.
class HttpTest : public testing::Test {
protected:
    // Small chunks, so that heads fed in pieces grow and move their Buffer.
    TestBufferPool pool{16, 8};
    // The zero initialisation is needed: the parse helpers free the previous request or reply
    // before they start, and TearDown frees both, so the free functions also run on structs that
    // were never parsed into.
    HttpRequest req{};
    HttpReply reply{};
    HttpParser parser{};

    // Config is global and outlives each test. Any field that a test in this file changes must be
    // assigned here, or the result would depend on the order in which the tests run.
    void SetUp() override
    {
        Config.enable_sec_method = 1;
        Config.enable_sec_overflow = 1;
        Config.enable_sec_error = 1;
        Config.enable_sessions = 0;
        Config.max_url_length = 4096;
        // One web server means reverse mode, in which a request without a host is accepted. That
        // lets most tests use a bare "GET / HTTP/1.1". Tests of forward mode set the count to 0
        // themselves.
        Config.webserver_count = 1;
        // This name shows up in the Via line that the reply writer adds in forward mode.
        strcpy(Config.hostname, "proxy.example");
        // The pattern lists its hex escapes in lower case, yet the Filters test expects "%3B" to
        // match too, so matching has to ignore case. It is compiled anew for each test and freed
        // in TearDown.
        Config.overflow_filter = Getpcompile("(%5c|%00|;|%3b)");
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without the
        // filter pattern.
        ASSERT_NE(Config.overflow_filter, nullptr);
    }

    // Runs even when a fatal assertion has ended the test body early, so the buffers are given
    // back on that path too.
    void TearDown() override
    {
        http_free_request(&req);
        http_free_reply(&reply);
        config_pattern_free(Config.overflow_filter);
        // Config lives on after the fixture, so the pointer is cleared to keep later code from
        // using the freed pattern.
        Config.overflow_filter = nullptr;
    }

    // The caller receives the buffer's reference. The parse helpers pass it on to the init
    // function and count on the matching free function to release it. Empty input is allowed and
    // gives a buffer that the piecewise helpers then fill.
    Buffer *new_buffer(const std::string &bytes)
    {
        Buffer *buf = buffer_alloc(&pool.pool);
        buffer_add(buf, bytes.data(), static_cast<int>(bytes.size()));
        return buf;
    }

    // Frees the previous request first, so pointers taken from it, such as a header value, must
    // not be used after the next call. The new fields stay in req for the test to inspect until
    // the next parse or TearDown.
    HttpParseResult parse_request(const std::string &bytes)
    {
        http_free_request(&req);
        http_init_request(&req, new_buffer(bytes), &parser);
        return http_parse_request(&req, &parser);
    }

    // One byte per call; *held is the byte count at the verdict.
    HttpParseResult parse_request_bytewise(const std::string &bytes, size_t *held)
    {
        http_free_request(&req);
        http_init_request(&req, new_buffer(""), &parser);
        // Starting with PARSE_INCOMPLETE gets the loop going, and is also the result when there
        // are no bytes to feed.
        HttpParseResult result = PARSE_INCOMPLETE;
        size_t i = 0;
        // Feeding stops at the first verdict, so bytes behind it never reach the buffer. For a
        // head of 37 bytes followed by "body", the loop should end with i at 37 and the body
        // unread.
        while (result == PARSE_INCOMPLETE && i < bytes.size()) {
            // The append may grow the buffer and move its bytes, so the parser cannot rely on
            // addresses it kept from an earlier call. This is the condition that the small pool
            // chunks are there to provoke.
            buffer_add(req.buffer, &bytes[i++], 1);
            result = http_parse_request(&req, &parser);
        }
        *held = i;
        return result;
    }

    // Uses the same parser object as the request helpers, which works because the init function
    // gets it for each new parse. The request in req is left alone, so a test can parse one of
    // each and then look at both.
    HttpParseResult parse_reply(const std::string &bytes)
    {
        http_free_reply(&reply);
        http_init_reply(&reply, new_buffer(bytes), &parser);
        return http_parse_reply(&reply, &parser);
    }

    // The first piece holds cut bytes, the second the rest.
    HttpParseResult parse_reply_split(const std::string &bytes, size_t cut)
    {
        http_free_reply(&reply);
        http_init_reply(&reply, new_buffer(bytes.substr(0, cut)), &parser);
        HttpParseResult result = http_parse_reply(&reply, &parser);
        // The first piece may already hold the whole head, or enough to refuse it, when the cut
        // lies late. That verdict is returned as it is and the rest is never appended.
        if (result != PARSE_INCOMPLETE)
            return result;
        // This append can move the bytes that the first call has already scanned. The second call
        // must still give the same fields as a parse of the whole text.
        buffer_add(reply.buffer, bytes.data() + cut, static_cast<int>(bytes.size() - cut));
        return http_parse_reply(&reply, &parser);
    }

    // Needs a request that was parsed before. Writing does not use the request up:
    // WrittenRequestIPv6Client calls this twice after one parse and expects a full head each time.
    std::string write_request(const SocketAddress &client)
    {
        Buffer *out = buffer_alloc(&pool.pool);
        http_write_request(&req, out, &client);
        // The text has to be copied out before buffer_unref, since this function holds the
        // reference to the output buffer.
        std::string head = buffer_text(out);
        buffer_unref(out);
        return head;
    }

    // The writer also takes the client's request, because keepalive and proxy_connection there
    // help to choose the connection line of the reply. Tests may set these two fields directly
    // without parsing a request.
    std::string write_reply(uint8_t chunk_encode, int32_t session)
    {
        Buffer *out = buffer_alloc(&pool.pool);
        http_write_reply(&reply, &req, out, chunk_encode, session);
        std::string head = buffer_text(out);
        buffer_unref(out);
        return head;
    }
};

// ---------------------------------------------------------------------------
// Header table

TEST(HeaderTable, NamesLandInTheirBuckets)
{
    // Indexed by header id; entry 0 is skipped by the loop. The bucket numbers differ from each
    // other, so no two known names collide. If HEADER_NAMES grows, the missing entries here become
    // 0, so a new name needs its bucket added to this list.
    const int buckets[HEADER_NAMES] = {0, 79, 37, 19, 75, 50, 95, 34, 76, 97, 91, 100, 58, 52, 21, 74, 1};
    for (HeaderId id = 1; id < HEADER_NAMES; id++) {
        const char *name = HeaderStrings[id];
        EXPECT_EQ(hash_header(name, static_cast<int>(strlen(name))), buckets[id]) << name;
        // The way back from name to id, through the same hash. A name that hashes correctly but is
        // missing from the lookup table would fail here and not on the line before.
        EXPECT_EQ(http_get_headerid(name, static_cast<int>(strlen(name))), id) << name;
    }
}

TEST(HeaderTable, Lookup)
{
    // Names match in any letter case. The row of bytes above 0x7f matters where plain char is
    // signed: such bytes are negative there, and a hash that used them directly as an index would
    // reach outside its table.
    struct Case {
        std::string name;
        HeaderId id;
    } cases[] = {
        {"HOST", HEADER_HOST},
        {"content-length", HEADER_CONTENT_LENGTH},
        {"Host ", HEADER_UNKNOWN},  // a blank before the colon belongs to the name
        {"TE", HEADER_UNKNOWN},     // two-byte names hash to the empty bucket 0
        {"Hosx", HEADER_UNKNOWN},   // same bucket test, other bytes
        {"", HEADER_UNKNOWN},
        {"\xff\xfe\xfd", HEADER_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_get_headerid(c.name.data(), static_cast<int>(c.name.size())), c.id) << c.name;
    // Pins the reason why "TE" is unknown: its bucket is 0, and no known name has that bucket.
    EXPECT_EQ(hash_header("TE", 2), 0);
}

TEST(HeaderTable, NumberOfAHeader)
{
    // Leading blanks, a tab and a sign are accepted, and reading stops at the first byte that is
    // not a digit. A minus sign wraps modulo 2^32, so -1 gives 4294967295 and -4294967295 gives 1.
    // Too large a number is held at 4294967295 and does not wrap, so 4294967296 does not turn into
    // 0.
    struct Case {
        const char *value;
        uint32_t number;
    } cases[] = {
        {"12", 12},          {"12  ", 12},      {" +7", 7},          {"-1", 4294967295u},
        {"-4294967295", 1},  {"abc", 0},        {"", 0},             {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},            {"99999999999999999999999", 4294967295u},
        {"\t8x", 8},
    };
    for (const Case &c : cases) {
        HttpHeader h = header(HEADER_CONTENT_LENGTH, c.value);
        EXPECT_EQ(http_getheader_int(&h, 1, HEADER_CONTENT_LENGTH), c.number) << c.value;
    }
    // With a count of 0 the null header pointer must not be followed, and a header that is absent
    // reads as 0.
    EXPECT_EQ(http_getheader_int(nullptr, 0, HEADER_CONTENT_LENGTH), 0u);
    // The digits of the value only, never the bytes behind it.
    HttpHeader cut = {HEADER_CONTENT_LENGTH, "", 0, "1234", 2};
    EXPECT_EQ(http_getheader_int(&cut, 1, HEADER_CONTENT_LENGTH), 12u);
}

TEST(HeaderTable, KeepAliveRule)
{
    // The first Connection header is looked at first and decides if its value starts with
    // "keep-alive" or "close" in any case. Otherwise Proxy-Connection is asked, and last the
    // version: HTTP/1.1 stays open, HTTP/1.0 closes. Only the start of a value counts, so "closed"
    // closes, while "Upgrade, close" falls through to the version.
    struct Case {
        std::vector<HttpHeader> headers;
        uint8_t http11;
        int keepalive;
        const char *name;
    } cases[] = {
        {{header(HEADER_CONNECTION, "keep-alive")}, 0, 1, "lower-case Keep-Alive"},
        {{header(HEADER_CONNECTION, "keep-alive, Upgrade")}, 0, 1, "prefix with further tokens"},
        {{header(HEADER_CONNECTION, "CLOSE")}, 1, 0, "close in capitals"},
        {{header(HEADER_CONNECTION, "closed")}, 1, 0, "prefix close"},
        {{header(HEADER_CONNECTION, "Keep")}, 0, 0, "short value falls to HTTP/1.0"},
        {{header(HEADER_CONNECTION, "Keep")}, 1, 1, "short value falls to HTTP/1.1"},
        {{header(HEADER_CONNECTION, "Upgrade"), header(HEADER_PROXY_CONNECTION, "close")}, 1, 0,
         "other token, then Proxy-Connection"},
        {{header(HEADER_CONNECTION, "Upgrade, close")}, 1, 1, "close not first"},
        {{header(HEADER_CONNECTION, ""), header(HEADER_PROXY_CONNECTION, "Keep-Alive")}, 0, 1,
         "empty Connection ignored"},
        {{header(HEADER_CONNECTION, "close"), header(HEADER_CONNECTION, "keep-alive")}, 1, 0,
         "first Connection counts"},
        {{}, 0, 0, "HTTP/1.0 without headers"},
        {{}, 1, 1, "HTTP/1.1 without headers"},
    };
    for (const Case &c : cases) {
        // For the rows without headers the vector is empty, so data() may be null and the size is
        // 0.
        EXPECT_EQ(http_can_keepalive(c.headers.data(), static_cast<int>(c.headers.size()), c.http11), c.keepalive)
            << c.name;
    }
}

TEST(HeaderTable, Scanning)
{
    // The two numbers are a start and an exclusive end. The colon is at index 3, so the range 0 to
    // 5 finds it and 0 to 3 does not. A negative start gives -1.
    const char *data = "aab:c";
    EXPECT_EQ(findchar(data, 0, 5, ':'), 3);
    EXPECT_EQ(findchar(data, 0, 3, ':'), -1);
    EXPECT_EQ(findchar(data, -1, 5, ':'), -1);
    EXPECT_EQ(findchar(data, 5, 5, 'c'), -1);
    // Returns the index of the first other byte, or the end if the whole range matches, as in the
    // next check. With a start beyond the end the start comes back unchanged.
    EXPECT_EQ(skipchar(data, 0, 5, 'a'), 2);
    EXPECT_EQ(skipchar(data, 0, 2, 'a'), 2);
    EXPECT_EQ(skipchar(data, 4, 2, 'a'), 4);
    EXPECT_EQ(skipchar(data, -1, 5, 'a'), -1);

    const char *coding = "gzip, CHUNKED";
    // Matching ignores case, and the match must fit completely before the end: "CHUNKED" covers
    // bytes 6 to 12, so an end of 13 finds it and an end of 12 does not.
    EXPECT_EQ(findstring(coding, 0, 13, "chunked"), 6);
    EXPECT_EQ(findstring(coding, 0, 12, "chunked"), -1);
    // Counted from the start offset the answer would be 2.
    EXPECT_EQ(findstring("abcabc", 1, 6, "abc"), 3);  // counts from the pointer
    EXPECT_EQ(findstring("abc", 0, 3, "abcd"), -1);
}

TEST_F(HttpTest, HeaderLookupByName)
{
    // Of the two cookie headers the first is returned. X-Custom is present in the request but
    // still not found, because the lookup goes through the table of known names.
    ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nCookie: a=1\r\nX-Custom: y\r\nCOOKIE: b=2\r\n\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(text(http_get_request_header(&req, "cookie").data, http_get_request_header(&req, "cookie").len), "a=1");
    EXPECT_EQ(http_get_request_header(&req, "x-custom").data, nullptr);
    EXPECT_EQ(http_get_request_header(&req, "x-custom").len, 0);
    EXPECT_EQ(http_get_request_header(&req, "referer").data, nullptr);

    ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"), PARSE_COMPLETE);
    // The value points at the parsed reply and is only good until the next parse_reply.
    HeaderValue type = http_get_reply_header(&reply, "CONTENT-TYPE");
    EXPECT_EQ(text(type.data, type.len), "text/plain");
}

TEST_F(HttpTest, BasicUserName)
{
    // The capacity includes the closing NUL, so a capacity of 3 leaves room for "us". Only the
    // first 42 groups of four characters are decoded, which is 126 bytes. In the last row 41
    // groups give 123 letters and group 42 decodes to "a:b", so the colon is just in reach and the
    // name has 124 letters.
    struct Case {
        std::string value;
        int capacity;
        std::string user;
    } cases[] = {
        {"Basic dXNlcjpwYXNz", 64, "user"},         // user:pass
        {"basic    dXNlcjpwYXNz", 64, "user"},      // spaces skipped from offset 6
        {"Basic dXNlcjpwYXNz", 3, "us"},            // cut to the capacity
        {"Basic dXNlcg==", 64, ""},                 // no colon
        {"Bearer dXNlcjpwYXNz", 64, ""},
        {"Basic", 64, ""},
        {"Basic ", 64, ""},
        {"Basic OnB3", 64, ""},                     // ":pw": empty user
        {"Basic dXNlcjpwYXNzd29yZA", 64, "user"},   // a trailing partial group is ignored
        {"Basic " + repeat("YWFh", 50) + "OnB3", 200, ""},  // colon beyond 42 groups
        {"Basic " + repeat("YWFh", 41) + "YTpi", 200, repeat("aaa", 41) + "a"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nAuthorization: " + c.value + "\r\n\r\n"), PARSE_COMPLETE);
        char name[256];
        // Filling the array with a visible character proves that the function writes its own NUL,
        // also when the name is empty.
        memset(name, 'X', sizeof name);
        http_get_username(&req, name, c.capacity);
        EXPECT_EQ(std::string(name), c.user) << c.value;
    }
    ASSERT_EQ(parse_request("GET / HTTP/1.1\r\n\r\n"), PARSE_COMPLETE);
    // Without an Authorization header the old content must still be replaced by an empty string,
    // so that a caller never goes on with the name of an earlier request.
    char name[8] = "stale";
    http_get_username(&req, name, sizeof name);
    EXPECT_STREQ(name, "");
}

// ---------------------------------------------------------------------------
// Request head scan and request line

TEST_F(HttpTest, HeadScanWholeAndBytewise)
{
    // The head ends at the first line of at most one byte before its LF. That byte is normally the
    // CR but is not checked, so "X\n" ends the third head: 16 + 9 + 2 = 27 bytes. An empty first
    // line is refused.
    struct Case {
        std::string bytes;
        HttpParseResult result;
        int head_len;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", PARSE_COMPLETE, 18},
        {"GET / HTTP/1.0\n\n", PARSE_COMPLETE, 16},
        {"GET / HTTP/1.0\r\nHost: a\r\nX\nbody", PARSE_COMPLETE, 27},  // one-byte last line
        {"GET / HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody", PARSE_COMPLETE, 37},
        {"\r\nGET / HTTP/1.0\r\n\r\n", PARSE_BAD, 0},
        {"\nGET / HTTP/1.0\r\n\r\n", PARSE_BAD, 0},
        {"GET / HTTP/1.0\r\n", PARSE_INCOMPLETE, 0},
        {"GET / HTTP/1.0\r\nHost: a\r\n\r", PARSE_INCOMPLETE, 0},
    };
    for (const Case &c : cases) {
        HttpParseResult whole = parse_request(c.bytes);
        EXPECT_EQ(whole, c.result) << c.bytes;
        // The head length is checked for finished heads only; for the other verdicts the length in
        // the table is just a placeholder.
        if (whole == PARSE_COMPLETE) {
            EXPECT_EQ(req.head_len, c.head_len) << c.bytes;
        }
        // This text must be built before the bytewise parse, which frees the request it is read
        // from.
        std::string expected = describe(whole, req);
        size_t held = 0;
        HttpParseResult split = parse_request_bytewise(c.bytes, &held);
        EXPECT_EQ(describe(split, req), expected) << c.bytes;
        // Ties both ways of feeding together: the parser must decide exactly on the last byte of
        // the head, neither waiting for a body byte nor finishing early.
        if (whole == PARSE_COMPLETE) {
            EXPECT_EQ(held, static_cast<size_t>(c.head_len)) << "verdict on the final LF: " << c.bytes;
        }
    }
}

TEST_F(HttpTest, HeadOf128LineFeedsCompletes)
{
    std::string line = "X-A: b\r\n";
    // The request line, 126 header lines and the blank line make 128 line feeds, the most that is
    // accepted.
    ASSERT_EQ(parse_request("GET / HTTP/1.0\r\n" + repeat(line, 126) + "\r\n"), PARSE_COMPLETE);
    // 127 is the request line plus the 126 header lines, without the blank one. Of those headers
    // only the first 32 are stored, and the rest do not make the request fail.
    EXPECT_EQ(parser.nlines, 127);
    EXPECT_EQ(req.header_count, 32);
    // One more header line makes 129 line feeds. The head is refused and the line count is set to
    // -1.
    EXPECT_EQ(parse_request("GET / HTTP/1.0\r\n" + repeat(line, 127) + "\r\n"), PARSE_BAD);
    EXPECT_EQ(parser.nlines, -1);
    size_t held = 0;
    EXPECT_EQ(parse_request_bytewise("GET / HTTP/1.0\r\n" + repeat(line, 127) + "\r\n", &held), PARSE_BAD);
}

TEST_F(HttpTest, HeadEndingAtBufferCapacity)
{
    // A block filled exactly has no NUL behind it; nothing may read past it.
    std::string head = "GET http://h:81/x HTTP/1.1\r\nHost: h\r\nCookie: quendril=5\r\n\r\n";
    // The block size is the length of the head, so the last LF takes the last byte of the block.
    // The assertion on len and capacity makes sure that this setup really holds.
    TestBufferPool exact(static_cast<int>(head.size()), 1);
    Buffer *buf = buffer_alloc(&exact.pool);
    buffer_add(buf, head.data(), static_cast<int>(head.size()));
    ASSERT_EQ(buf->len, buf->capacity);
    // A local request and parser are used so that the buffer can be released before the local pool
    // goes out of scope; the fixture's request would hold on to it until TearDown.
    HttpRequest r{};
    HttpParser p{};
    http_init_request(&r, buf, &p);
    EXPECT_EQ(http_parse_request(&r, &p), PARSE_COMPLETE);
    // The cookie stands at the very end of the head, so reading its number comes closest to the
    // end of the block.
    EXPECT_EQ(r.session, 5);
    http_free_request(&r);
}

TEST_F(HttpTest, MalformedRequestLines)
{
    // The fixture is in reverse mode, so none of these is refused for a missing host. Ports must
    // lie between 1 and 65535, and a colon without a number is an error here, although the Host
    // header tolerates it. The scheme is matched in lower case only, unlike the version.
    const std::string cases[] = {
        "\r\n\r\n",
        "   \r\n\r\n",
        "GET\r\n\r\n",
        "GET    \r\n\r\n",
        "GET http://[::1/x HTTP/1.1\r\n\r\n",
        "GET http://h:0/x HTTP/1.1\r\n\r\n",
        "GET http://h:abc/x HTTP/1.1\r\n\r\n",
        "GET http://h:/x HTTP/1.1\r\n\r\n",
        "GET http://h:65536/x HTTP/1.1\r\n\r\n",  // would be cut to 16 bits
        "GET http://h:-80/x HTTP/1.1\r\n\r\n",
        "GET http://h:99999999999/x HTTP/1.1\r\n\r\n",
        "GET http://hostonly\r\n\r\n",
        "GET /path\r\n\r\n",
        "GET http://h HTTP/1.1\r\n\r\n",  // its slash is the version's
        "GET / HTTP/2.0\r\n\r\n",
        "GET / \r\n\r\n",
        "GET / HTTP/1.\r\n\r\n",
        "GET * HTTP/1.1\r\n\r\n",
        "CONNECT host:443 HTTP/1.1\r\n\r\n",
        "GET HTTP://h/x HTTP/1.1\r\n\r\n",
    };
    for (const std::string &c : cases)
        EXPECT_EQ(parse_request(c), PARSE_BAD) << c;
}

TEST_F(HttpTest, RequestTargets)
{
    // Without a port the default is 80. The version is compared in any case and by its first
    // digits, so "1.10" counts as 1.1. A colon counts as a port mark only before the path, and
    // brackets are removed from an IPv6 literal, whose own colons are then not taken for a port.
    // "GET HTTP/1.1" has no target and gets "/".
    struct Case {
        std::string line;
        std::string method, host;
        int port;
        std::string uri;
        int http11;
    } cases[] = {
        {"GET / HTTP/1.1", "GET", "", 80, "/", 1},
        {"GET HTTP/1.1", "GET", "", 80, "/", 1},
        {"get /a?b=c http/1.0", "get", "", 80, "/a?b=c", 0},
        {"GET / HTTP/1.10", "GET", "", 80, "/", 1},
        {"  GET   /x   HTTP/1.1", "GET", "", 80, "/x", 1},
        {"GET http://example.com:81/x HTTP/1.1", "GET", "example.com", 81, "/x", 1},
        {"GET http://example.com/x HTTP/1.0", "GET", "example.com", 80, "/x", 0},
        {"GET http://h:65535/ HTTP/1.1", "GET", "h", 65535, "/", 1},
        {"GET http://h: 81/ HTTP/1.1", "GET", "h", 81, "/", 1},
        {"GET http://h/x:8 HTTP/1.1", "GET", "h", 80, "/x:8", 1},
        {"GET http://[2001:db8::1]:81/x HTTP/1.1", "GET", "2001:db8::1", 81, "/x", 1},
        {"GET http://[2001:db8::1]/x HTTP/1.1", "GET", "2001:db8::1", 80, "/x", 1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse_request(c.line + "\r\n\r\n"), PARSE_COMPLETE) << c.line;
        EXPECT_EQ(text(req.method, req.method_len), c.method) << c.line;
        EXPECT_EQ(text(req.host, req.host_len), c.host) << c.line;
        EXPECT_EQ(req.port, c.port) << c.line;
        EXPECT_EQ(text(req.uri, req.uri_len), c.uri) << c.line;
        EXPECT_EQ(req.http11, c.http11) << c.line;
    }
}

TEST_F(HttpTest, HostHeader)
{
    // A faulty port here falls back to 80 and a missing bracket leaves the host empty, whereas the
    // same faults in the request target refuse the request. In the row with "81: x", a number
    // reader that skips line ends as white space would wrongly find port 81. In the last row Host
    // is header 33 and is no longer stored.
    struct Case {
        std::string headers;
        std::string host;
        int port;
    } cases[] = {
        {"Host: example.com\r\n", "example.com", 80},
        {"HOST: example.com:8080\r\n", "example.com", 8080},
        {"Host: example.com:0\r\n", "example.com", 80},
        {"Host: example.com:abc\r\n", "example.com", 80},
        {"Host: example.com:\r\n", "example.com", 80},
        {"Host: example.com:70000\r\n", "example.com", 80},  // out of range counts as 0
        {"Host: example.com:-5\r\n", "example.com", 80},
        {"Host: :81\r\n", "", 81},
        {"Host: [2001:db8::1]:81\r\n", "2001:db8::1", 81},
        {"Host: [2001:db8::1]\r\n", "2001:db8::1", 80},
        {"Host: [2001:db8::1\r\n", "", 80},
        {"Host: \r\n", "", 80},
        {"Host: a\r\nHost: b\r\n", "a", 80},
        {"Host: a:\r\n81: x\r\n", "a", 80},  // the port is read from the value only
        {repeat("X-A: b\r\n", 32) + "Host: late\r\n", "", 80},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse_request("GET / HTTP/1.1\r\n" + c.headers + "\r\n"), PARSE_COMPLETE) << c.headers;
        EXPECT_EQ(text(req.host, req.host_len), c.host) << c.headers;
        EXPECT_EQ(req.port, c.port) << c.headers;
    }
    // The target's host wins over the Host header.
    ASSERT_EQ(parse_request("GET http://a:82/x HTTP/1.1\r\nHost: b:83\r\n\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(text(req.host, req.host_len), "a");
    EXPECT_EQ(req.port, 82);
}

TEST_F(HttpTest, HostNeededOnlyInForwardMode)
{
    // The same bytes are accepted in reverse mode and refused two lines further down, once the
    // server count is 0. "Host: :81" is refused as well, because it sets a port but leaves the
    // host empty.
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\n\r\n"), PARSE_COMPLETE);
    Config.webserver_count = 0;
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\n\r\n"), PARSE_BAD);
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: :81\r\n\r\n"), PARSE_BAD);
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(parse_request("GET http://h/ HTTP/1.1\r\n\r\n"), PARSE_COMPLETE);
}

TEST_F(HttpTest, DerivedFields)
{
    // The session is the number behind the first "quendril=" found in the Cookie headers, in any
    // case and even inside a longer name, as "xquendril=4" shows. It is held at the limits of a
    // signed 32-bit number. A Proxy-Connection header with any value sets its flag, but an empty
    // one does not.
    struct Case {
        std::string headers;
        int32_t session;
        int keepalive, proxy, expect;
        uint32_t length;
    } cases[] = {
        {"Cookie: a=1; quendril=3\r\n", 3, 1, 0, 0, 0},
        {"Cookie: a=1\r\nCookie: quendril=7\r\n", 7, 1, 0, 0, 0},
        {"Cookie: QUENDRIL=5\r\n", 5, 1, 0, 0, 0},
        {"Cookie: xquendril=4\r\n", 4, 1, 0, 0, 0},
        {"Cookie: quendril=abc\r\n", 0, 1, 0, 0, 0},
        {"Cookie: quendril= 12\r\n", 12, 1, 0, 0, 0},
        {"Cookie: quendril=99999999999\r\n", INT32_MAX, 1, 0, 0, 0},
        {"Cookie: quendril=-99999999999\r\n", INT32_MIN, 1, 0, 0, 0},
        {"Cookie: quendril=2\r\nCookie: quendril=9\r\n", 2, 1, 0, 0, 0},
        {"Cookie: quendril=\r\n5: x\r\n", 0, 1, 0, 0, 0},  // read from the value only
        {"Connection: close\r\nProxy-Connection: keep-alive\r\n", 0, 0, 1, 0, 0},
        {"Proxy-Connection: \r\n", 0, 1, 0, 0, 0},
        {"Expect: 100-CONTINUE\r\n", 0, 1, 0, 1, 0},
        {"Expect: \r\n", 0, 1, 0, 0, 0},
        {"Content-Length:   12  \r\n", 0, 1, 0, 0, 12},
        {"Content-Length: 4294967295\r\n", 0, 1, 0, 0, 4294967295u},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse_request("GET / HTTP/1.1\r\n" + c.headers + "\r\n"), PARSE_COMPLETE) << c.headers;
        EXPECT_EQ(req.session, c.session) << c.headers;
        EXPECT_EQ(req.keepalive, c.keepalive) << c.headers;
        EXPECT_EQ(req.proxy_connection, c.proxy) << c.headers;
        EXPECT_EQ(req.expect_continue, c.expect) << c.headers;
        EXPECT_EQ(req.content_length, c.length) << c.headers;
    }
}

TEST_F(HttpTest, HeaderLines)
{
    ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nContent-Length:   12  \r\nX-Tab:\tv\r\nX-Empty:\r\n\r\n"), PARSE_COMPLETE);
    ASSERT_EQ(req.header_count, 3);
    // Spaces after the colon are skipped, but trailing ones stay in the value, and so does a
    // leading tab in the next check. Code that reads values has to cope with both.
    EXPECT_EQ(text(req.headers[0].value, req.headers[0].value_len), "12  ");
    EXPECT_EQ(text(req.headers[1].value, req.headers[1].value_len), "\tv");
    EXPECT_EQ(req.headers[2].value_len, 0);

    // A line without a colon ends the headers: the Cookie after it is invisible.
    ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\nCookie: quendril=3\r\n\r\n"),
              PARSE_COMPLETE);
    EXPECT_EQ(req.header_count, 1);
    EXPECT_EQ(req.session, 0);
    EXPECT_EQ(http_get_request_header(&req, "cookie").data, nullptr);

    // The 32 header slots are filled first, so the cookie on the next line is dropped without an
    // error and the session stays 0.
    ASSERT_EQ(parse_request("GET / HTTP/1.1\r\n" + repeat("X-A: b\r\n", 32) + "Cookie: quendril=3\r\n" +
                            repeat("X-B: c\r\n", 7) + "\r\n"),
              PARSE_COMPLETE);
    EXPECT_EQ(req.header_count, 32);
    EXPECT_EQ(req.session, 0);
}

// ---------------------------------------------------------------------------
// Request filters

TEST_F(HttpTest, Filters)
{
    const std::string long_path = "/" + std::string(4095, 'a');  // 4096 bytes
    // The rows with several faults fix the order of the filters: method, then length, then
    // characters. A length equal to max_url_length passes and one byte more is refused. The method
    // filter compares the first three letters only, so "PUTX" is blocked and "PU" is not. A path
    // refused for its length leaves no deny text, while a matched pattern reports the whole path.
    struct Case {
        const char *name;
        std::string line;
        uint8_t method, overflow;
        int max_url;
        HttpParseResult result;
        std::string deny;
    } cases[] = {
        {"PUT", "PUT / HTTP/1.1", 1, 1, 4096, PARSE_METHOD_BLOCKED, "HTTP PUT Method"},
        {"put in lower case", "put / HTTP/1.1", 1, 1, 4096, PARSE_METHOD_BLOCKED, "HTTP PUT Method"},
        {"PUTX", "PUTX / HTTP/1.1", 1, 1, 4096, PARSE_METHOD_BLOCKED, "HTTP PUT Method"},
        {"PUT, filter off", "PUT / HTTP/1.1", 0, 1, 4096, PARSE_COMPLETE, ""},
        {"PU", "PU / HTTP/1.1", 1, 1, 4096, PARSE_COMPLETE, ""},
        {"method before characters", "PUT /a;b HTTP/1.1", 1, 1, 4096, PARSE_METHOD_BLOCKED, "HTTP PUT Method"},
        {"method before length", "PUT /aaaaa HTTP/1.1", 1, 1, 3, PARSE_METHOD_BLOCKED, "HTTP PUT Method"},
        {"semicolon", "GET /a;b HTTP/1.1", 1, 1, 4096, PARSE_OVERFLOW, "/a;b"},
        {"%00", "GET /a%00b HTTP/1.1", 1, 1, 4096, PARSE_OVERFLOW, "/a%00b"},
        {"%3B any case", "GET /a%3Bb HTTP/1.1", 1, 1, 4096, PARSE_OVERFLOW, "/a%3Bb"},
        {"%5c", "GET /a%5cb HTTP/1.1", 1, 1, 4096, PARSE_OVERFLOW, "/a%5cb"},
        {"semicolon, filter off", "GET /a;b HTTP/1.1", 1, 0, 4096, PARSE_COMPLETE, ""},
        {"path at the limit", "GET " + long_path + " HTTP/1.1", 1, 1, 4096, PARSE_COMPLETE, ""},
        {"path over the limit", "GET " + long_path + "a HTTP/1.1", 1, 1, 4096, PARSE_BAD, ""},
        {"length before characters", "GET " + long_path + "; HTTP/1.1", 1, 1, 4096, PARSE_BAD, ""},
        {"short limit", "GET /aaaaaaaaaa HTTP/1.1", 1, 1, 10, PARSE_BAD, ""},
        {"4095 bytes with semicolon", "GET " + long_path.substr(0, 4094) + "; HTTP/1.1", 1, 1, 4096, PARSE_OVERFLOW,
         long_path.substr(0, 4094) + ";"},
        // A path padded to exactly the length limit is still tested.
        {"4096 bytes with semicolon", "GET " + long_path.substr(0, 4095) + "; HTTP/1.1", 1, 1, 4096,
         PARSE_OVERFLOW, long_path.substr(0, 4095) + ";"},
        {"8000 bytes with semicolon", "GET " + long_path + long_path.substr(0, 3903) + "; HTTP/1.1", 1, 1, 8000,
         PARSE_OVERFLOW, long_path + long_path.substr(0, 3903) + ";"},
    };
    // Each row sets all three filter values, so no row inherits a setting from the one before.
    for (const Case &c : cases) {
        Config.enable_sec_method = c.method;
        Config.enable_sec_overflow = c.overflow;
        Config.max_url_length = c.max_url;
        EXPECT_EQ(parse_request(c.line + "\r\n\r\n"), c.result) << c.name;
        // Checked for accepted requests as well, where the deny text must be empty.
        EXPECT_EQ(text(req.deny_data, req.deny_data_len), c.deny) << c.name;
    }
}

TEST_F(HttpTest, RefusedRequestKeepsItsFields)
{
    ASSERT_EQ(parse_request("GET http://h:81/a;b HTTP/1.1\r\n\r\n"), PARSE_OVERFLOW);
    EXPECT_EQ(text(req.method, req.method_len), "GET");
    EXPECT_EQ(text(req.host, req.host_len), "h");
    EXPECT_EQ(req.port, 81);
    // Compares addresses, not text: the deny data is the URI slice itself and no copy, so it lives
    // only as long as the request's buffer.
    EXPECT_EQ(req.deny_data, req.uri);
    // Characters before the forward-mode host rule.
    Config.webserver_count = 0;
    // This request also lacks a host, which alone would give PARSE_BAD in forward mode.
    // PARSE_OVERFLOW shows that the character filter runs earlier.
    EXPECT_EQ(parse_request("GET /; HTTP/1.1\r\n\r\n"), PARSE_OVERFLOW);
}

// ---------------------------------------------------------------------------
// Request heads that a server could frame differently are refused

TEST_F(HttpTest, AmbiguousRequestHeads)
{
    // Any Transfer-Encoding is refused, even an empty one. Content-Length may occur once and must
    // be plain digits within 32 bits, with blanks or tabs around them; this is stricter than
    // http_getheader_int, which accepts signs and trailing letters. The last row passes because
    // the line without a colon ends the headers, so the control byte behind it is not examined.
    struct Case {
        const char *name;
        std::string bytes;
        HttpParseResult result;
    } cases[] = {
        {"Transfer-Encoding", "Transfer-Encoding: chunked\r\n", PARSE_BAD},
        {"Transfer-Encoding identity", "transfer-encoding: identity\r\n", PARSE_BAD},
        {"empty Transfer-Encoding", "Transfer-Encoding:\r\n", PARSE_BAD},
        {"Transfer-Encoding with Content-Length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", PARSE_BAD},
        {"single Content-Length", "Content-Length: 5\r\n", PARSE_COMPLETE},
        {"two Content-Lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", PARSE_BAD},
        {"Content-Length with letters", "Content-Length: 5x\r\n", PARSE_BAD},
        {"Content-Length of minus one", "Content-Length: -1\r\n", PARSE_BAD},
        {"Content-Length with sign", "Content-Length: +5\r\n", PARSE_BAD},
        {"empty Content-Length", "Content-Length: \r\n", PARSE_BAD},
        {"Content-Length of two numbers", "Content-Length: 5 6\r\n", PARSE_BAD},
        {"Content-Length beyond 32 bits", "Content-Length: 4294967296\r\n", PARSE_BAD},
        {"largest Content-Length", "Content-Length: 4294967295\r\n", PARSE_COMPLETE},
        {"Content-Length with blanks and tabs", "Content-Length:\t 12 \t\r\n", PARSE_COMPLETE},
        {"blank before the colon", "Content-Length : 5\r\n", PARSE_BAD},
        {"blank in an unknown name", "X Y: 1\r\n", PARSE_BAD},
        {"empty name", ": x\r\n", PARSE_BAD},
        {"folded line", "X-A: a\r\n b: c\r\n", PARSE_BAD},
        {"folded line with tab", "X-A: a\r\n\tb: c\r\n", PARSE_BAD},
        {"separator in a name", "X@Y: a\r\n", PARSE_BAD},
        {"token characters", "X!#$%&'*+-.^_`|~0aZ: a\r\n", PARSE_COMPLETE},
        {"tab after the colon", "X-A:\tvalue\r\n", PARSE_COMPLETE},
        {"tab inside a value", "X-A: a\tb\r\n", PARSE_COMPLETE},
        {"bare CR in a value", "X-A: a\rb\r\n", PARSE_BAD},
        {"NUL in a value", "X-A: a\0b\r\n"s, PARSE_BAD},
        {"DEL in a value", "X-A: a\x7f\r\n", PARSE_BAD},
        {"escape in a name", "X\x1b: a\r\n", PARSE_BAD},
        {"CR before LF only", "X-A: a\r\r\n", PARSE_BAD},
        {"bare LF line end", "X-A: a\n", PARSE_COMPLETE},
        {"high bytes in a value", "X-A: caf\xc3\xa9\r\n", PARSE_COMPLETE},
        {"control byte after the headers", "no colon\r\nX-A: \x01\r\n", PARSE_COMPLETE},
    };
    for (const Case &c : cases) {
        // The rows with a NUL byte need the s suffix on their literal. Without it the conversion
        // to std::string would stop at the NUL and the test would send a harmless line.
        std::string head = "GET / HTTP/1.1\r\n" + c.bytes + "\r\n";
        EXPECT_EQ(parse_request(head), c.result) << c.name;
        size_t held = 0;
        // The verdict must not depend on how the bytes arrive, even if a refusal could come before
        // the whole head is there.
        EXPECT_EQ(parse_request_bytewise(head, &held), c.result) << c.name << " (one byte per call)";
    }
    // Control bytes are refused in the method, target and version alike. The tab is the exception,
    // as the check after the loop shows.
    const std::string lines[] = {"GET /a\0b HTTP/1.1"s, "GET /a\rb HTTP/1.1", "GET /a\x01 HTTP/1.1",
                                 "GET\x0b/ HTTP/1.1", "GET / HTTP/1.1\x7f"};
    for (const std::string &line : lines)
        EXPECT_EQ(parse_request(line + "\r\n\r\n"), PARSE_BAD) << line;
    EXPECT_EQ(parse_request("GET /a\tb HTTP/1.1\r\n\r\n"), PARSE_COMPLETE);
}

// ---------------------------------------------------------------------------
// Request head writer

TEST_F(HttpTest, WrittenRequestHeads)
{
    // The writer sends the path in place of an absolute target, copies the stored headers without
    // Host, Connection and Proxy-Connection, then adds its own Connection, Host and
    // X-Forwarded-For lines in that order. The host of the target replaces the client's Host
    // header. A port is added in forward mode only, and only if it is not 80. No Host line is
    // written when no host is known, and the version stays the client's.
    struct Case {
        const char *name;
        int webservers;
        std::string head;
        std::string written;
    } cases[] = {
        {"absolute target, forward mode", 0,
         "GET http://example.com:81/x?q=1 HTTP/1.0\r\nUser-Agent: t\r\nHost: other\r\n\r\n",
         "GET /x?q=1 HTTP/1.0\r\nUser-Agent: t\r\nConnection: close\r\nHost: example.com:81\r\n"
         "X-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"absolute target, reverse mode", 1,
         "GET http://example.com:81/x?q=1 HTTP/1.0\r\nUser-Agent: t\r\nHost: other\r\n\r\n",
         "GET /x?q=1 HTTP/1.0\r\nUser-Agent: t\r\nConnection: close\r\nHost: example.com\r\n"
         "X-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"port 80 dropped in forward mode", 0, "GET / HTTP/1.1\r\nHost: example.com:80\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: example.com\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"port kept in forward mode", 0, "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: example.com:8080\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"IPv6 literal with port, forward mode", 0, "GET http://[2001:db8::1]:81/x HTTP/1.1\r\n\r\n",
         "GET /x HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: [2001:db8::1]:81\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"IPv6 literal, reverse mode", 1, "GET / HTTP/1.1\r\nHost: [2001:db8::1]:81\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: [2001:db8::1]\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"connection headers dropped", 1,
         "POST /f HTTP/1.1\r\nConnection: close\r\nProxy-Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
         "POST /f HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"client X-Forwarded-For kept", 1, "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n",
         "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\nConnection: Keep-Alive\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"header line rebuilt", 1, "GET / HTTP/1.1\r\nx-a:b\nX-B:   c  \r\nX-C:\r\n\r\n",
         "GET / HTTP/1.1\r\nx-a: b\r\nX-B: c  \r\nX-C: \r\nConnection: Keep-Alive\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"target without slash", 1, "GET HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.0\r\nConnection: close\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"lines after a colon-less line not written", 1, "GET / HTTP/1.1\r\nX-A: 1\r\nbroken\r\nX-B: 2\r\n\r\n",
         "GET / HTTP/1.1\r\nX-A: 1\r\nConnection: Keep-Alive\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
    };
    SocketAddress client = ipv4_client("192.0.2.7");
    for (const Case &c : cases) {
        // Has to be set before the parse, which applies the forward-mode host rule, and must still
        // hold during the write, which decides about the port.
        Config.webserver_count = c.webservers;
        ASSERT_EQ(parse_request(c.head), PARSE_COMPLETE) << c.name;
        EXPECT_EQ(write_request(client), c.written) << c.name;
    }
}

TEST_F(HttpTest, WrittenRequestIPv6Client)
{
    ASSERT_EQ(parse_request("GET / HTTP/1.0\r\n\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(write_request(ipv6_client("2001:db8::7")),
              "GET / HTTP/1.0\r\nConnection: close\r\nX-Forwarded-For: 2001:db8::7\r\n\r\n");
    // A mapped address is printed in its IPv6 form and not shortened to the IPv4 part.
    EXPECT_EQ(write_request(ipv6_client("::ffff:192.0.2.1")),
              "GET / HTTP/1.0\r\nConnection: close\r\nX-Forwarded-For: ::ffff:192.0.2.1\r\n\r\n");
}

// ---------------------------------------------------------------------------
// URL decoding

TEST(UrlDecode, Examples)
{
    // Decoding is a single pass, so "%2541" becomes "%41" and not "A". An escape cut off by the
    // end is kept as it is, while a percent sign before two bytes that are not both hex digits is
    // dropped. In "%%41" the first percent sign goes this way and the rest decodes to "A". The %u
    // form is decoded only with 00 as its first two digits.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a+b", "a b"},
        {"%41", "A"},
        {"%u0041", "A"},
        {"%U0041", "A"},
        {"x%4", "x%4"},
        {"x%", "x%"},
        {"a%zzb", "azzb"},
        {"%G1", "G1"},
        {"%%41", "A"},
        {"%u1234", "%u1234"},
        {"%u00", "%u00"},
        {"%u004", "%u004"},
        {"%u00zz", "%u00zz"},
        {"%2541", "%41"},
        {"%2b", "+"},
        {"a%00b", "a\0b"s},
        {"%3c%53%43%52", "<SCR"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // Exactly n + 1 bytes, so any read or write beyond them is caught.
        std::vector<char> area(c.in.begin(), c.in.end());
        // The extra byte is where the NUL goes when nothing shrinks. Starting as '#', it shows
        // that the terminator is really written, including for the empty input.
        area.push_back('#');
        int n = urldecode(area.data(), static_cast<int>(c.in.size()));
        // Built from the returned length, since "a%00b" decodes to a text with a NUL in the
        // middle.
        EXPECT_EQ(std::string(area.data(), static_cast<size_t>(n)), c.out) << c.in;
        EXPECT_EQ(area[static_cast<size_t>(n)], '\0') << c.in;
    }
}

TEST(UrlDecode, ReadsOnlyItsOwnBytes)
{
    char area[] = "%41";
    // The length covers "%4" only, so there is no full escape to decode although the missing digit
    // follows in memory. The terminator then overwrites that digit, which means the array needs
    // one byte beyond the length given.
    EXPECT_EQ(urldecode(area, 2), 2);
    EXPECT_STREQ(area, "%4");
    char mixed[] = "%u0041";
    EXPECT_EQ(urldecode(mixed, 5), 5);  // the last digit lies outside
    EXPECT_STREQ(mixed, "%u004");
}

// ---------------------------------------------------------------------------
// Reply head parser

const std::string SAMPLE_REPLY =
    "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\nSet-Cookie: a=b\r\n"
    "Connection: keep-alive\r\nX-Bare: v\n\r\nhello";

TEST_F(HttpTest, ReplySplitAtEveryByte)
{
    // The heads cover a reply with a body behind it, bare LF line ends, a one-byte last line, a
    // 500 that is refused because enable_sec_error is on, and a status with a letter behind its
    // digits.
    const std::string heads[] = {SAMPLE_REPLY, "HTTP/1.0 404 Not Found\n\n", "HTTP/1.1 204\r\nX\n",
                                 "HTTP/1.1 500 Oops\r\nA: b\r\n\r\n", "HTTP/1.1 99x\r\n\r\n"};
    for (const std::string &head : heads) {
        // The expected text comes from a parse in one piece; each split parse below reuses the
        // same reply object and must reproduce it, including the verdict.
        std::string expected = describe(parse_reply(head), reply);
        // Starts at 1 and stops before the size, so neither piece is empty. Cuts inside "hello"
        // test the path on which the first piece already completes the head.
        for (size_t cut = 1; cut < head.size(); cut++)
            EXPECT_EQ(describe(parse_reply_split(head, cut), reply), expected) << "cut " << cut << " of " << head;
        http_free_reply(&reply);
        http_init_reply(&reply, new_buffer(""), &parser);
        HttpParseResult result = PARSE_INCOMPLETE;
        for (size_t i = 0; i < head.size() && result == PARSE_INCOMPLETE; i++) {
            buffer_add(reply.buffer, &head[i], 1);
            result = http_parse_reply(&reply, &parser);
        }
        EXPECT_EQ(describe(result, reply), expected) << "one byte per call: " << head;
    }
    // Parsed again because the loop has left the last of the other heads in the reply.
    ASSERT_EQ(parse_reply(SAMPLE_REPLY), PARSE_COMPLETE);
    // "HTTP/1.1 200 OK" has 15 bytes, and the CR and LF count as part of the line. The head length
    // below leaves out only the 5 bytes of "hello".
    EXPECT_EQ(reply.line_len, 17);
    EXPECT_EQ(reply.head_len, static_cast<int>(SAMPLE_REPLY.size()) - 5);
}

TEST_F(HttpTest, ReplyStatusVerdicts)
{
    // A status from 1 to 700 is accepted. The version is read first, so a bad number leaves http11
    // at 1 while the status is reset to 0. 4294967496 is 2^32 + 200, so it has to be checked
    // before it is stored in a smaller type. Unlike in requests, the version must be in capitals.
    struct Case {
        std::string status_line;
        HttpParseResult result;
        int status;
        int http11;
    } cases[] = {
        {"HTTP/1.1 200", PARSE_COMPLETE, 200, 1},
        {"HTTP/1.1 200OK", PARSE_COMPLETE, 200, 1},
        {"HTTP/1.0 404 Not Found", PARSE_COMPLETE, 404, 0},
        {"  HTTP/1.1 200 OK", PARSE_COMPLETE, 200, 1},
        {"HTTP/1.1    204 No Content", PARSE_COMPLETE, 204, 1},
        {"HTTP/1.1 +302", PARSE_COMPLETE, 302, 1},
        {"HTTP/1.1 \t201", PARSE_COMPLETE, 201, 1},
        {"HTTP/1.1x 200 OK", PARSE_COMPLETE, 200, 1},
        {"HTTP/1.1 1", PARSE_COMPLETE, 1, 1},
        {"HTTP/1.1 700", PARSE_COMPLETE, 700, 1},
        {"HTTP/1.1 0", PARSE_BAD, 0, 1},
        {"HTTP/1.1 701", PARSE_BAD, 0, 1},
        {"HTTP/1.1 -200", PARSE_BAD, 0, 1},
        {"HTTP/1.1 OK", PARSE_BAD, 0, 1},
        {"HTTP/1.1 4294967496 OK", PARSE_BAD, 0, 1},  // 200 if narrowed first
        {"HTTP/1.1 ", PARSE_BAD, 0, 1},
        {"HTTP/1.1", PARSE_BAD, 0, 1},
        {"http/1.1 200 OK", PARSE_BAD, 0, 0},
        {"HTTP/1.2 200 OK", PARSE_BAD, 0, 0},
        {"HTTP/1.", PARSE_BAD, 0, 0},
        {"   ", PARSE_BAD, 0, 0},
        {"", PARSE_BAD, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse_reply(c.status_line + "\r\nX-A: b\r\n\r\n"), c.result) << c.status_line;
        EXPECT_EQ(reply.status, c.status) << c.status_line;
        EXPECT_EQ(reply.http11, c.http11) << c.status_line;
    }
    // The status is read from the status line only.
    EXPECT_EQ(parse_reply("HTTP/1.1 \r\n200: x\r\n\r\n"), PARSE_BAD);
    EXPECT_EQ(parse_reply("\r\nHTTP/1.1 200 OK\r\n\r\n"), PARSE_BAD);
}

TEST_F(HttpTest, ReplyServerError)
{
    // 70 header lines are more than the reply parser accepts, so the verdict on this head tells
    // whether the headers were looked at.
    std::string many = repeat("X-A: b\r\n", 70);
    Config.enable_sec_error = 1;
    EXPECT_EQ(parse_reply("HTTP/1.1 500 Internal\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n"),
              PARSE_SERVER_ERROR);
    EXPECT_EQ(reply.status, 500);
    // With the filter on, a 500 is refused right after the status line. The header fields keep
    // their zero values, although the reply has a length and asks for keep-alive.
    EXPECT_EQ(reply.header_count, 0);
    EXPECT_EQ(reply.has_content_length, 0);
    EXPECT_EQ(reply.content_length, 0u);
    EXPECT_EQ(reply.keepalive, 0);
    // PARSE_SERVER_ERROR and not PARSE_BAD, because the headers are never counted on this path.
    EXPECT_EQ(parse_reply("HTTP/1.1 500 Internal\r\n" + many + "\r\n"), PARSE_SERVER_ERROR);
    EXPECT_EQ(parse_reply("HTTP/1.1 501 Nope\r\n\r\n"), PARSE_COMPLETE);

    Config.enable_sec_error = 0;
    EXPECT_EQ(parse_reply("HTTP/1.1 500 Internal\r\nContent-Length: 5\r\n\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(reply.header_count, 1);
    EXPECT_EQ(reply.content_length, 5u);
    // With the filter off, a 500 is parsed like any other reply and the line limit applies to it.
    EXPECT_EQ(parse_reply("HTTP/1.1 500 Internal\r\n" + many + "\r\n"), PARSE_BAD);
}

TEST_F(HttpTest, ReplyHeaderLineLimit)
{
    EXPECT_EQ(parse_reply("HTTP/1.1 200 OK\r\n" + repeat("X-A: b\r\n", 63) + "\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(reply.header_count, 63);

    // Refused, but with the fields that the engine still counts the body by.
    EXPECT_EQ(parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n" + repeat("X-A: b\r\n", 63) + "\r\n"), PARSE_BAD);
    EXPECT_EQ(reply.header_count, 64);
    EXPECT_EQ(reply.has_content_length, 1);
    EXPECT_EQ(reply.content_length, 7u);

    // There are 64 lines here too, 9 + 1 + 54, yet the head is accepted: the tenth line has no
    // colon and ends the headers, so only 9 count towards the limit.
    std::string lines = repeat("X-A: b\r\n", 9) + "tenth line\r\n" + repeat("X-B: c\r\n", 54);
    ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\n" + lines + "\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(reply.header_count, 9);
    // No request has been parsed in this test, so the client's side is set by hand for the writer.
    req.keepalive = 0;
    EXPECT_EQ(write_reply(0, 0), "HTTP/1.1 200 OK\r\n" + repeat("X-A: b\r\n", 9) + "Connection: Close\r\n\r\n");
}

TEST_F(HttpTest, ReplyLengthAndCoding)
{
    // 4294967295 counts as no length at all. "-1" wraps to that value and 4294967296 is held at
    // it, so all three rows give has_length 0, and 4294967294 is the largest usable length. A
    // value without digits counts as a length of 0. Only the first Transfer-Encoding header is
    // searched for "chunked", so gzip followed by chunked on a second line is not seen as chunked.
    struct Case {
        std::string headers;
        int has_length;
        uint32_t length;
        int chunked;
    } cases[] = {
        {"Content-Length: 5\r\n", 1, 5, 0},
        {"content-length:   5  \r\n", 1, 5, 0},
        {"Content-Length: -1\r\n", 0, 0, 0},
        {"Content-Length: 4294967295\r\n", 0, 0, 0},
        {"Content-Length: 4294967296\r\n", 0, 0, 0},
        {"Content-Length: 4294967294\r\n", 1, 4294967294u, 0},
        {"Content-Length: abc\r\n", 1, 0, 0},
        {"Content-Length:\r\n", 1, 0, 0},
        {"Content-Length: \r\n5: x\r\n", 1, 0, 0},  // read from the value only
        {"Content-Length: 7\r\nContent-Length: 9\r\n", 1, 7, 0},
        {"Content-Length : 7\r\n", 0, 0, 0},  // not the Content-Length header
        {"Transfer-Encoding: gzip, chunked\r\n", 0, 0, 1},
        {"Transfer-Encoding: CHUNKED\r\n", 0, 0, 1},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 0, 0, 0},
        {"Transfer-Encoding:\r\n", 0, 0, 0},
        {"Transfer-Encoding: chunke\r\n", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\n" + c.headers + "\r\n"), PARSE_COMPLETE) << c.headers;
        EXPECT_EQ(reply.has_content_length, c.has_length) << c.headers;
        EXPECT_EQ(reply.content_length, c.length) << c.headers;
        EXPECT_EQ(reply.chunked, c.chunked) << c.headers;
    }
    // The rule is the one used for requests, applied to the reply's own version and headers, so
    // Proxy-Connection counts here as well.
    struct KeepCase {
        std::string head;
        int keepalive;
    } keep[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0},
        {"HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\n\r\n", 1},
    };
    for (const KeepCase &k : keep) {
        ASSERT_EQ(parse_reply(k.head), PARSE_COMPLETE) << k.head;
        EXPECT_EQ(reply.keepalive, k.keepalive) << k.head;
    }
}

// ---------------------------------------------------------------------------
// Reply head writer

TEST_F(HttpTest, WrittenReplyHeads)
{
    // The body is part of the input on purpose: none of the expected heads contains "hello", since
    // the writer sends the head alone.
    const std::string basic =
        "HTTP/1.0 200 OK\r\nServer: Apache\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
    // Keep-Alive needs a client that wants it and a body whose end is known by length or chunking;
    // chunk encoding done here still closes. The status line is copied with its spaces and line
    // end, only the version becomes 1.1. The Server value is replaced but the spelling of its name
    // is kept, and the server's connection headers are dropped. Via appears in forward mode only,
    // and the session cookie comes last, given sessions are on and the number is not 0.
    struct Case {
        const char *name;
        std::string reply;
        int keepalive, proxy, webservers, sessions;
        uint8_t chunk_encode;
        int32_t session;
        std::string written;
    } cases[] = {
        {"five lines", basic, 1, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\n"},
        {"client without keep-alive", basic, 0, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nConnection: Close\r\n\r\n"},
        {"Proxy-Connection client", basic, 1, 1, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"chunk-encoded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX: y\r\n\r\n", 1, 0, 1, 0, 1, 0,
         "HTTP/1.1 200 OK\r\nX: y\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunked relay", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"},
        {"no length, no chunk encoding", "HTTP/1.0 200 OK\r\nX: y\r\n\r\n", 1, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nX: y\r\nConnection: Close\r\n\r\n"},
        {"forward mode", basic, 1, 0, 0, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nServer: Quendril/3.7.3\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n"
         "Via: 1.1 proxy.example (quendril/3.2.5)\r\n\r\n"},
        {"session cookie last", "HTTP/1.1 302 Found\r\nSet-Cookie: a=b\r\nContent-Length: 0\r\n\r\n", 1, 0, 2, 1, 0,
         12,
         "HTTP/1.1 302 Found\r\nSet-Cookie: a=b\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n"
         "Set-Cookie: quendril=12; path=/\r\n\r\n"},
        {"session cookie with chunk encoding", "HTTP/1.1 200 OK\r\n\r\n", 1, 0, 2, 1, 1, 2,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\nSet-Cookie: quendril=2; path=/\r\n\r\n"},
        {"sessions off", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, 0, 2, 0, 0, 3,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"no session due", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, 0, 2, 1, 0, 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"bare LF status line", "HTTP/1.0 200 OK\nContent-Length: 0\n\n", 1, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"leading spaces", "  HTTP/1.0 404 Gone\r\n\r\n", 0, 0, 1, 0, 0, 0,
         "  HTTP/1.1 404 Gone\r\nConnection: Close\r\n\r\n"},
        {"header spelling", "HTTP/1.1 200 OK\r\nserver: x\r\nServer : y\r\nX-A:b\r\nX-B:   c\r\nX-E:\r\nX-T:\tt\r\n\r\n",
         0, 0, 1, 0, 0, 0,
         "HTTP/1.1 200 OK\r\nserver: Quendril/3.7.3\r\nServer : y\r\nX-A: b\r\nX-B: c\r\nX-E: \r\nX-T: \tt\r\n"
         "Connection: Close\r\n\r\n"},
        {"server connection headers dropped",
         "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n", 1, 0, 1,
         0, 0, 0, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\n"},
    };
    for (const Case &c : cases) {
        Config.webserver_count = c.webservers;
        Config.enable_sessions = static_cast<uint8_t>(c.sessions);
        ASSERT_EQ(parse_reply(c.reply), PARSE_COMPLETE) << c.name;
        // Set after the reply has been parsed and directly in the fixture's request, because the
        // writer reads these two flags from there and each row needs its own.
        req.keepalive = static_cast<uint8_t>(c.keepalive);
        req.proxy_connection = static_cast<uint8_t>(c.proxy);
        EXPECT_EQ(write_reply(c.chunk_encode, c.session), c.written) << c.name;
    }
}

}  // namespace
