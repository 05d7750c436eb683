/*
 * Tests the lookups made on header names and values: the hashed name table, numbers, the
 * keep-alive decision, the scanning helpers and the user name of Basic authorization. The first
 * group calls the functions directly on hand-built headers or plain text. The tests on the
 * HttpTest fixture first parse a whole head and then query the request or reply it filled, so each
 * parse must succeed before its lookups mean anything.
 */
#include "support/http.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------
// Header table

TEST(HeaderTable, NamesLandInTheirBuckets)
{
    // Indexed by header id; entry 0 is a filler, as the loop starts at 1. The other buckets all
    // differ, so no two known names collide. Adding or renumbering a header means extending this
    // list in the same order.
    const int buckets[HEADER_NAMES] = {0, 79, 37, 19, 75, 50, 95, 34, 76, 97, 91, 100, 58, 52, 21, 74, 1};
    for (HeaderId id = 1; id < HEADER_NAMES; id++) {
        const char *name = HeaderStrings[id];
        EXPECT_EQ(hash_header(name, static_cast<int>(strlen(name))), buckets[id]) << name;
        EXPECT_EQ(http_get_headerid(name, static_cast<int>(strlen(name))), id) << name;
    }
}

TEST(HeaderTable, Lookup)
{
    // Names match in any letter case but only over their full length. The last case has bytes
    // above 0x7f, which are negative where char is signed and must not lead the hash outside its
    // table.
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
    EXPECT_EQ(hash_header("TE", 2), 0);
}

TEST(HeaderTable, NumberOfAHeader)
{
    // Reads leading digits and stops at the first other byte. A minus sign wraps modulo 2^32, so
    // -4294967295 becomes 1, whereas a number too large stays at 4294967295 instead of wrapping.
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
    // A missing header gives 0, just like a value of 0 or one without digits, so this call alone
    // cannot tell them apart.
    EXPECT_EQ(http_getheader_int(nullptr, 0, HEADER_CONTENT_LENGTH), 0u);
    // The digits of the value only, never the bytes behind it.
    HttpHeader cut = {HEADER_CONTENT_LENGTH, "", 0, "1234", 2};
    EXPECT_EQ(http_getheader_int(&cut, 1, HEADER_CONTENT_LENGTH), 12u);
}

TEST(HeaderTable, KeepAliveRule)
{
    // A value decides by how it begins, in any letter case: closed counts as close, but the close
    // in "Upgrade, close" is not seen. A value that begins with neither word is passed over and
    // the next header is tried. If none decides, HTTP/1.1 stays open and HTTP/1.0 closes.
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
        EXPECT_EQ(http_can_keepalive(c.headers.data(), static_cast<int>(c.headers.size()), c.http11), c.keepalive)
            << c.name;
    }
}

TEST(HeaderTable, Scanning)
{
    const char *data = "aab:c";
    // The end is exclusive: the colon at 3 is found with end 5 but not with end 3. A negative
    // start gives -1.
    EXPECT_EQ(findchar(data, 0, 5, ':'), 3);
    EXPECT_EQ(findchar(data, 0, 3, ':'), -1);
    EXPECT_EQ(findchar(data, -1, 5, ':'), -1);
    EXPECT_EQ(findchar(data, 5, 5, 'c'), -1);
    // Gives the first position that holds another character, or the end if there is none. A start
    // already beyond the end comes back unchanged, as 4 does here.
    EXPECT_EQ(skipchar(data, 0, 5, 'a'), 2);
    EXPECT_EQ(skipchar(data, 0, 2, 'a'), 2);
    EXPECT_EQ(skipchar(data, 4, 2, 'a'), 4);
    EXPECT_EQ(skipchar(data, -1, 5, 'a'), -1);

    const char *coding = "gzip, CHUNKED";
    // Letter case is ignored, and the whole word must fit before the end: it covers 6 to 12, so
    // end 13 finds it and end 12 cuts off its last letter.
    EXPECT_EQ(findstring(coding, 0, 13, "chunked"), 6);
    EXPECT_EQ(findstring(coding, 0, 12, "chunked"), -1);
    EXPECT_EQ(findstring("abcabc", 1, 6, "abc"), 3);  // counts from the pointer
    EXPECT_EQ(findstring("abc", 0, 3, "abcd"), -1);
}

TEST_F(HttpTest, HeaderLookupByName)
{
    ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nCookie: a=1\r\nX-Custom: y\r\nCOOKIE: b=2\r\n\r\n"), PARSE_COMPLETE);
    // Cookie was sent twice, and the first one is the answer.
    EXPECT_EQ(text(http_get_request_header(&req, "cookie").data, http_get_request_header(&req, "cookie").len), "a=1");
    // X-Custom was sent, yet the lookup answers as for an absent header, with a null pointer and
    // length 0. Callers must check for this before using the text.
    EXPECT_EQ(http_get_request_header(&req, "x-custom").data, nullptr);
    EXPECT_EQ(http_get_request_header(&req, "x-custom").len, 0);
    EXPECT_EQ(http_get_request_header(&req, "referer").data, nullptr);

    ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"), PARSE_COMPLETE);
    HeaderValue type = http_get_reply_header(&reply, "CONTENT-TYPE");
    EXPECT_EQ(text(type.data, type.len), "text/plain");
}

TEST_F(HttpTest, BasicUserName)
{
    // The capacity includes the closing NUL, so 3 leaves room for "us". At most 42 groups of four
    // characters are decoded, which is 126 bytes: with 41 groups of aaa and then a:b the colon is
    // at offset 124 and is found, while after 50 groups it is out of reach and the name stays
    // empty.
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
        // Filled with X so that an empty result passes only if the call really wrote the NUL.
        memset(name, 'X', sizeof name);
        http_get_username(&req, name, c.capacity);
        EXPECT_EQ(std::string(name), c.user) << c.value;
    }
    ASSERT_EQ(parse_request("GET / HTTP/1.1\r\n\r\n"), PARSE_COMPLETE);
    // Without an Authorization header the old content must be cleared, or a caller could take the
    // previous name for this request's user.
    char name[8] = "stale";
    http_get_username(&req, name, sizeof name);
    EXPECT_STREQ(name, "");
}

}  // namespace
