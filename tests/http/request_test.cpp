#include "support/http.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------
// Request head scan and request line

TEST_F(HttpTest, HeadScanWholeAndBytewise)
{
    // Each head is scanned whole and then byte by byte. The length counts the blank line but no
    // body: 16 bytes of request line, 19 of Content-Length and 2 of blank line give 37. A blank
    // line in front of the request line is refused, not skipped, and a head that ends in a lone CR
    // still waits for its LF.
    struct Case {
        std::string bytes;
        HttpParseResult result;
        int head_len;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", PARSE_COMPLETE, 18},
        {"GET / HTTP/1.0\n\n", PARSE_COMPLETE, 16},
        {"GET / HTTP/1.0\r\nHost: a\r\nX\nbody", PARSE_BAD, 0},  // a one-byte last line ends no request
        {"GET / HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody", PARSE_COMPLETE, 37},
        {"\r\nGET / HTTP/1.0\r\n\r\n", PARSE_BAD, 0},
        {"\nGET / HTTP/1.0\r\n\r\n", PARSE_BAD, 0},
        {"GET / HTTP/1.0\r\n", PARSE_INCOMPLETE, 0},
        {"GET / HTTP/1.0\r\nHost: a\r\n\r", PARSE_INCOMPLETE, 0},
    };
    for (const Case &c : cases) {
        HttpParseResult whole = parse_request(c.bytes);
        EXPECT_EQ(whole, c.result) << c.bytes;
        // A length is checked for complete heads only, as the 0 in the other rows is just a
        // filler.
        if (whole == PARSE_COMPLETE) {
            EXPECT_EQ(req.head_len, c.head_len) << c.bytes;
        }
        // Taken before the bytewise parse, which overwrites req.
        std::string expected = describe(whole, req);
        size_t held = 0;
        HttpParseResult split = parse_request_bytewise(c.bytes, &held);
        EXPECT_EQ(describe(split, req), expected) << c.bytes;
        // The verdict must come with the LF of the blank line and no later: of the 41 bytes with
        // "body" at the end, just 37 may be taken in.
        if (whole == PARSE_COMPLETE) {
            EXPECT_EQ(held, static_cast<size_t>(c.head_len)) << "verdict on the final LF: " << c.bytes;
        }
    }
}

// The request line, 126 headers and the blank line make 128 line feeds, the most a head may have.
// One more header is refused, whether the head comes whole or in single bytes.
TEST_F(HttpTest, HeadOf128LineFeedsCompletes)
{
    std::string line = "X-A: b\r\n";
    ASSERT_EQ(parse_request("GET / HTTP/1.0\r\n" + repeat(line, 126) + "\r\n"), PARSE_COMPLETE);
    // The blank line is not counted, so the request line and 126 headers give 127. After a refusal
    // the count is -1.
    EXPECT_EQ(parser.nlines, 127);
    // Lines beyond the 32nd header are scanned but not stored.
    EXPECT_EQ(req.header_count, 32);
    EXPECT_EQ(parse_request("GET / HTTP/1.0\r\n" + repeat(line, 127) + "\r\n"), PARSE_BAD);
    EXPECT_EQ(parser.nlines, -1);
    size_t held = 0;
    EXPECT_EQ(parse_request_bytewise("GET / HTTP/1.0\r\n" + repeat(line, 127) + "\r\n", &held), PARSE_BAD);
}

TEST_F(HttpTest, HeadEndingAtBufferCapacity)
{
    // A block filled exactly has no NUL behind it; nothing may read past it.
    std::string head = "GET http://h:81/x HTTP/1.1\r\nHost: h\r\nCookie: quendril=5\r\n\r\n";
    // The pool holds one block of exactly the head's size, so the last LF is also the last byte of
    // the block.
    TestBufferPool exact(static_cast<int>(head.size()), 1);
    Buffer *buf = buffer_alloc(&exact.pool);
    buffer_add(buf, head.data(), static_cast<int>(head.size()));
    // Guards the setup: with spare room behind the head the test would prove nothing about reading
    // past the end.
    ASSERT_EQ(buf->len, buf->capacity);
    // Separate objects are used because the fixture's own request does not sit on this exact
    // buffer.
    HttpRequest r{};
    HttpParser p{};
    http_init_request(&r, buf, &p);
    EXPECT_EQ(http_parse_request(&r, &p), PARSE_COMPLETE);
    // The session number is close to the end of the block, so reading it must stop at the end of
    // its value.
    EXPECT_EQ(r.session, 5);
    // Freed by hand while the pool that supplied the buffer still exists, since exact is destroyed
    // at the end of this scope.
    http_free_request(&r);
}

// Covers request lines that are refused outright. A port in the target must lie between 1 and
// 65535 and is not replaced by a default, unlike a bad port in a Host header. An absolute target
// needs a slash of its own, and a version other than 1.0 or 1.1 is refused.
TEST_F(HttpTest, MalformedRequestLines)
{
    // Each entry ends with a blank line, so PARSE_BAD comes from the content and never stands for
    // a head that is still incomplete.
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
        // CONNECT turns the connection into a tunnel for a server, whatever
        // its target, while the proxy would read on for a body or a request.
        "CONNECT / HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
        "CONNECT http://h/ HTTP/1.1\r\n\r\n",
        "CONNECT HTTP/1.1\r\n\r\n",
        "connect / HTTP/1.1\r\n\r\n",
        // A blank inside the target makes a fourth field, which a reader that
        // splits at the last blank takes as part of the target.
        "GET http://a.test /admin HTTP/1.1\r\n\r\n",
        "T http:// / HTTP/1.1\r\n\r\n",
        "GET http://h: 81/ HTTP/1.1\r\n\r\n",
        "GET http://a.test\t/admin HTTP/1.1\r\n\r\n",
        "GET http://[::1 ]/x HTTP/1.1\r\n\r\n",
        "GET /a HTTP/1.1 /admin HTTP/1.1\r\n\r\n",
        "GET HTTP/1.1 /admin HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1 x\r\n\r\n",
        "GET / HTTP/1.1\tx\r\n\r\n",
    };
    for (const std::string &c : cases)
        EXPECT_EQ(parse_request(c), PARSE_BAD) << c;
}

// The method keeps its case, and the version is matched in either case. "HTTP/1.10" counts as 1.1.
// A missing target becomes "/", the port defaults to 80, and an IPv6 literal loses its brackets. A
// colon behind the slash, as in "/x:8", belongs to the path. The CONNECT refusal needs the full
// word, so CONNECTS passes.
TEST_F(HttpTest, RequestTargets)
{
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
        {"GET / HTTP/1.1  ", "GET", "", 80, "/", 1},
        {"CONNECTS / HTTP/1.1", "CONNECTS", "", 80, "/", 1},
        {"GET http://h/x:8 HTTP/1.1", "GET", "h", 80, "/x:8", 1},
        {"GET http://[2001:db8::1]:81/x HTTP/1.1", "GET", "2001:db8::1", 81, "/x", 1},
        {"GET http://[2001:db8::1]/x HTTP/1.1", "GET", "2001:db8::1", 80, "/x", 1},
    };
    for (const Case &c : cases) {
        // An assertion, because the pointers checked below mean nothing after a refused parse.
        ASSERT_EQ(parse_request(c.line + "\r\n\r\n"), PARSE_COMPLETE) << c.line;
        EXPECT_EQ(text(req.method, req.method_len), c.method) << c.line;
        EXPECT_EQ(text(req.host, req.host_len), c.host) << c.line;
        EXPECT_EQ(req.port, c.port) << c.line;
        EXPECT_EQ(text(req.uri, req.uri_len), c.uri) << c.line;
        EXPECT_EQ(req.http11, c.http11) << c.line;
    }
}

// A Host header is read leniently: a port that is empty, no number or out of range falls back to
// 80 and the name is kept. The first Host line wins, and an IPv6 literal without its closing
// bracket gives no host. As the 33rd header, Host is not seen at all.
TEST_F(HttpTest, HostHeader)
{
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
    // The port comes from the target along with the host, so neither part is mixed with the
    // header's b:83.
    EXPECT_EQ(req.port, 82);
}

// A webserver_count of 0 selects forward mode, where the request itself must name the server. The
// first check relies on the fixture starting with a count other than 0.
TEST_F(HttpTest, HostNeededOnlyInForwardMode)
{
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\n\r\n"), PARSE_COMPLETE);
    Config.webserver_count = 0;
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\n\r\n"), PARSE_BAD);
    // A port without a name leaves the host empty, which counts as missing.
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: :81\r\n\r\n"), PARSE_BAD);
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(parse_request("GET http://h/ HTTP/1.1\r\n\r\n"), PARSE_COMPLETE);
}

// Checks the values worked out from headers. The session is the number behind the first
// "quendril=", in any case and even inside a longer name such as "xquendril=4", and a Cookie line
// without it does not end the search. Expect counts only if the first such line holds exactly
// 100-continue, in any case, apart from blanks around it.
TEST_F(HttpTest, DerivedFields)
{
    struct Case {
        std::string headers;
        // Numbers outside 32 bits are held at the nearest limit instead of wrapping, so
        // 99999999999 becomes INT32_MAX. Text that is no number gives 0.
        int32_t session;
        // The proxy flag tells that a Proxy-Connection header with a value was sent. It is set
        // even where an earlier "Connection: close" has already decided keep-alive.
        int keepalive, proxy, expect;
        // For a request 4294967295 is a valid length, while a reply with that value counts as
        // having none.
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
        {"Expect:  100-Continue \t\r\n", 0, 1, 0, 1, 0},
        {"Expect: \t100-continue\r\n", 0, 1, 0, 1, 0},
        {"Expect: 100-continuex\r\n", 0, 1, 0, 0, 0},
        {"Expect: x100-continue\r\n", 0, 1, 0, 0, 0},
        {"Expect: 100-continue, a\r\n", 0, 1, 0, 0, 0},
        {"Expect: a\r\nExpect: 100-continue\r\n", 0, 1, 0, 0, 0},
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
    // An HTTP/1.0 server sends no interim answer.
    ASSERT_EQ(parse_request("POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n"), PARSE_COMPLETE);
    // The header is the same that gives 1 under HTTP/1.1, so the version alone turns it off.
    EXPECT_EQ(req.expect_continue, 0);
}

// Shows which bytes of a header line are stored and how many headers are.
TEST_F(HttpTest, HeaderLines)
{
    ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nContent-Length:   12  \r\nX-Tab:\tv\r\nX-Empty:\r\n\r\n"), PARSE_COMPLETE);
    ASSERT_EQ(req.header_count, 3);
    // Spaces in front of a value are skipped, but those behind it stay part of the value.
    EXPECT_EQ(text(req.headers[0].value, req.headers[0].value_len), "12  ");
    // A tab is not skipped like a space, so it remains the first byte of the value.
    EXPECT_EQ(text(req.headers[1].value, req.headers[1].value_len), "\tv");
    // An empty value still takes up a header slot.
    EXPECT_EQ(req.headers[2].value_len, 0);

    // The cookie is the 33rd header. The head is accepted, but the session stays 0 because header
    // values are taken from the first 32 only.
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
    // The filters run in a fixed order: method, then path length, then characters. "PUT /aaaaa"
    // with a limit of 3 is therefore reported as blocked, and a path that is too long and ends in
    // a semicolon as bad. The method is compared by its first three letters, so PUTX is blocked
    // and PU is not. A semicolon is caught both plain and as %3B, and %00 and %5c are caught as
    // well.
    struct Case {
        const char *name;
        std::string line;
        uint8_t method, overflow;
        // The limit is inclusive: a path of 4096 bytes passes at 4096 and one of 4097 is refused.
        int max_url;
        HttpParseResult result;
        // A blocked method gives a fixed text and a character match gives the whole path.
        // PARSE_COMPLETE and PARSE_BAD leave it empty, even for a path over the limit.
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
    for (const Case &c : cases) {
        // All three settings are written for each case, so none carries over from the row before.
        Config.enable_sec_method = c.method;
        Config.enable_sec_overflow = c.overflow;
        Config.max_url_length = c.max_url;
        EXPECT_EQ(parse_request(c.line + "\r\n\r\n"), c.result) << c.name;
        EXPECT_EQ(text(req.deny_data, req.deny_data_len), c.deny) << c.name;
    }
}

// After a refusal by the filters, method, host and port can still be read from req.
TEST_F(HttpTest, RefusedRequestKeepsItsFields)
{
    ASSERT_EQ(parse_request("GET http://h:81/a;b HTTP/1.1\r\n\r\n"), PARSE_OVERFLOW);
    EXPECT_EQ(text(req.method, req.method_len), "GET");
    EXPECT_EQ(text(req.host, req.host_len), "h");
    EXPECT_EQ(req.port, 81);
    // This compares the pointers, not the text: the denied data is the uri itself and no copy, so
    // it is valid only as long as the request's bytes are.
    EXPECT_EQ(req.deny_data, req.uri);
    // Characters before the forward-mode host rule.
    Config.webserver_count = 0;
    // With a harmless path the missing host would make this PARSE_BAD, so the verdict shows which
    // rule ran first.
    EXPECT_EQ(parse_request("GET /; HTTP/1.1\r\n\r\n"), PARSE_OVERFLOW);
}

// ---------------------------------------------------------------------------
// Request heads that a server could frame differently are refused

TEST_F(HttpTest, AmbiguousRequestHeads)
{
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
        {"line without a colon", "X-A: a\r\nno colon\r\nContent-Length: 38\r\n", PARSE_BAD},
        {"line without a colon last", "X-A: a\r\nnocolon\r\n", PARSE_BAD},
        {"folded line without a colon", "X-A: a\r\n b\r\n", PARSE_BAD},
        {"line of blanks", "X-A: a\r\n \t \r\n", PARSE_BAD},
        {"line of one byte", "X-A: a\r\nX\n", PARSE_BAD},
        {"line of one blank", "X-A: a\n \n", PARSE_BAD},
        {"line without a colon after 32 headers", repeat("X-A: b\r\n", 32) + "nocolon\r\n", PARSE_BAD},
        {"33rd header unparsed", repeat("X-A: b\r\n", 32) + "X-B: c\r\n", PARSE_COMPLETE},
        {"Content-Length as the 33rd header", repeat("X-A: b\r\n", 32) + "Content-Length: 38\r\n", PARSE_BAD},
        {"second Content-Length as the 33rd header",
         "Content-Length: 0\r\n" + repeat("X-A: b\r\n", 31) + "content-length: 38\r\n", PARSE_BAD},
        {"Transfer-Encoding as the 40th header",
         repeat("X-A: b\r\n", 39) + "Transfer-Encoding: chunked\r\n", PARSE_BAD},
        {"Transfer-Encoding with blanks beyond the 32nd",
         repeat("X-A: b\r\n", 32) + " Transfer-Encoding\t: chunked\r\n", PARSE_BAD},
        {"longer name beyond the 32nd", repeat("X-A: b\r\n", 32) + "Content-Lengths: 1\r\n", PARSE_COMPLETE},
        {"bare CR beyond the 32nd", repeat("X-A: b\r\n", 32) + "X-B: a\rTransfer-Encoding: chunked\r\n", PARSE_BAD},
        // A reader that trims such bytes frames by the line.
        {"high byte before a name beyond the 32nd", repeat("X-A: b\r\n", 32) + "\xa0Transfer-Encoding: chunked\r\n",
         PARSE_BAD},
        {"high byte before the colon beyond the 32nd", repeat("X-A: b\r\n", 32) + "Content-Length\xa0: 5\r\n",
         PARSE_BAD},
        {"blank in a name beyond the 32nd", repeat("X-A: b\r\n", 32) + "X Y: 1\r\n", PARSE_BAD},
        {"separator in a name beyond the 32nd", repeat("X-A: b\r\n", 40) + "X@Y: 1\r\n", PARSE_BAD},
        {"empty name beyond the 32nd", repeat("X-A: b\r\n", 32) + ": x\r\n", PARSE_BAD},
    };
    for (const Case &c : cases) {
        std::string head = "GET / HTTP/1.1\r\n" + c.bytes + "\r\n";
        EXPECT_EQ(parse_request(head), c.result) << c.name;
        size_t held = 0;
        EXPECT_EQ(parse_request_bytewise(head, &held), c.result) << c.name << " (one byte per call)";
    }
    // The method is a token and only spaces separate it from the target:
    // a tab would hide a PUT from the method filter, or the target from
    // the URL filters, before a server that splits at tabs. A tab inside
    // the target ends it there for such a server, which reads the rest as
    // more fields (or as the version).
    const std::string lines[] = {"GET /a\0b HTTP/1.1"s, "GET /a\rb HTTP/1.1", "GET /a\x01 HTTP/1.1",
                                 "GET\x0b/ HTTP/1.1", "GET / HTTP/1.1\x7f", "\tPUT /x HTTP/1.1",
                                 "GET\t/?id=1%27%20or%201=1-- HTTP/1.1", "GET\t/ HTTP/1.1", "G(E)T / HTTP/1.1",
                                 "GET\t /x HTTP/1.1", "G\xc3\x89T / HTTP/1.1", "GE\"T / HTTP/1.1",
                                 "GET \t/x HTTP/1.1", "GET /x \tHTTP/1.1", "GET/x HTTP/1.1",
                                 "GET /a\t/b HTTP/1.1", "GET /a\tHTTP/1.1 HTTP/1.1", "GET /a\t HTTP/1.1",
                                 "GET http://t/a\t/b HTTP/1.1", "GET http://t:81/\t HTTP/1.1"};
    for (const std::string &line : lines)
        EXPECT_EQ(parse_request(line + "\r\n\r\n"), PARSE_BAD) << line;
    for (const std::string line : {"GET / HTTP/1.1\t", "  GET   /x   HTTP/1.1", "M-SEARCH! / HTTP/1.1"}) {
        EXPECT_EQ(parse_request(line + "\r\n\r\n"), PARSE_COMPLETE) << line;
    }
    EXPECT_EQ(text(req.method, req.method_len), "M-SEARCH!");
}

// ---------------------------------------------------------------------------
// Request head writer

TEST_F(HttpTest, WrittenRequestHeads)
{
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
        {"proxy password and keep-alive terms dropped", 0,
         "GET http://a.test/ HTTP/1.1\r\nproxy-AUTHORIZATION: Basic YWxpY2U6UzNjcmV0UFc=\r\n"
         "Keep-Alive: timeout=5\r\nAuthorization: Basic b3duZXI=\r\nProxy-Authorizations: x\r\n\r\n",
         "GET / HTTP/1.1\r\nAuthorization: Basic b3duZXI=\r\nProxy-Authorizations: x\r\n"
         "Connection: Keep-Alive\r\nHost: a.test\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"lines that Connection names dropped, in any case, from every Connection line", 1,
         "GET / HTTP/1.1\r\nX-Hop: 1\r\nConnection: x-HOP ,\tX-Two,, keep-alive\r\nX-Two: 2\r\n"
         "X-Hopper: 3\r\nConnection: x-three\r\nX-Three: 4\r\nX-Kept: 5\r\n\r\n",
         "GET / HTTP/1.1\r\nX-Hopper: 3\r\nX-Kept: 5\r\nConnection: Keep-Alive\r\n"
         "X-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"a named Content-Length still frames the body", 1,
         "POST / HTTP/1.1\r\nConnection: close, Content-Length\r\nContent-Length: 2\r\n\r\nab",
         "POST / HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"upgrade offers dropped, named or not", 1,
         "GET / HTTP/1.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
         "HTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nConnection: Keep-Alive\r\n"
         "X-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"upgrade offer dropped without a Connection line", 1,
         "GET / HTTP/1.1\r\nUPGRADE: websocket\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"Connection naming the Host and the proxy's own lines", 0,
         "GET / HTTP/1.1\r\nConnection: host, x-forwarded-for\r\nHost: a.test:81\r\n"
         "X-Forwarded-For: 10.0.0.1\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: a.test:81\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"client X-Forwarded-For kept", 1, "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n",
         "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\nConnection: Keep-Alive\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"header line rebuilt", 1, "GET / HTTP/1.1\r\nx-a:b\nX-B:   c  \r\nX-C:\r\n\r\n",
         "GET / HTTP/1.1\r\nx-a: b\r\nX-B: c  \r\nX-C: \r\nConnection: Keep-Alive\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"target without slash", 1, "GET HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.0\r\nConnection: close\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
        {"lines after the 32nd not written", 1, "GET / HTTP/1.1\r\n" + repeat("X-A: 1\r\n", 32) + "X-B: 2\r\n\r\n",
         "GET / HTTP/1.1\r\n" + repeat("X-A: 1\r\n", 32) + "Connection: Keep-Alive\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n"},
    };
    SocketAddress client = ipv4_client("192.0.2.7");
    for (const Case &c : cases) {
        Config.webserver_count = c.webservers;
        ASSERT_EQ(parse_request(c.head), PARSE_COMPLETE) << c.name;
        EXPECT_EQ(write_request(client), c.written) << c.name;
    }
}

// IPv6 addresses are written in short form and without brackets. An IPv4 address mapped into IPv6
// keeps its "::ffff:" prefix.
TEST_F(HttpTest, WrittenRequestIPv6Client)
{
    ASSERT_EQ(parse_request("GET / HTTP/1.0\r\n\r\n"), PARSE_COMPLETE);
    EXPECT_EQ(write_request(ipv6_client("2001:db8::7")),
              "GET / HTTP/1.0\r\nConnection: close\r\nX-Forwarded-For: 2001:db8::7\r\n\r\n");
    // The same parsed request is written a second time, so the writer must leave req as it found
    // it.
    EXPECT_EQ(write_request(ipv6_client("::ffff:192.0.2.1")),
              "GET / HTTP/1.0\r\nConnection: close\r\nX-Forwarded-For: ::ffff:192.0.2.1\r\n\r\n");
}

// ---------------------------------------------------------------------------
// URL decoding

TEST(UrlDecode, Examples)
{
    // Decoding makes a single pass, so "%2541" ends as "%41". An escape cut off by the end of the
    // input stays as it is, but a percent sign before two bytes that are not both hex digits is
    // dropped: "a%zzb" gives "azzb", and "%%41" loses its first percent sign and then decodes to
    // "A". The %u form is decoded only for 00 and two hex digits, and otherwise left alone.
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
        // The extra byte is the room for the terminator. It starts as '#', so the check for a NUL
        // fails if the decoder writes none, even for empty input.
        area.push_back('#');
        // The text is decoded in place and its new length returned, which is never greater than
        // the old one in these cases.
        int n = urldecode(area.data(), static_cast<int>(c.in.size()));
        // Built from the returned length, because "a%00b" decodes to text with a NUL inside.
        EXPECT_EQ(std::string(area.data(), static_cast<size_t>(n)), c.out) << c.in;
        EXPECT_EQ(area[static_cast<size_t>(n)], '\0') << c.in;
    }
}

// The length passed in is the limit, even if the array goes on with bytes that would complete an
// escape.
TEST(UrlDecode, ReadsOnlyItsOwnBytes)
{
    char area[] = "%41";
    // With 2 bytes given, "%4" is an unfinished escape and stays as it is. The terminator goes to
    // index 2, over the '1', so a caller needs one writable byte behind its text.
    EXPECT_EQ(urldecode(area, 2), 2);
    EXPECT_STREQ(area, "%4");
    char mixed[] = "%u0041";
    // The same for the long form: 5 of 6 bytes leave "%u004" unchanged, and the NUL takes the
    // place of the last digit.
    EXPECT_EQ(urldecode(mixed, 5), 5);  // the last digit lies outside
    EXPECT_STREQ(mixed, "%u004");
}

}  // namespace
