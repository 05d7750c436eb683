#include "config/conf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

// The built-in filter patterns as the pattern compiler must receive them.
const char GET_SQL[] =
    R"re('|#|--|\bexec\b|/\*|\b(and|or|union)\b.+?\bselect\b|\bdeclare\W+?@|\bupdate\b.+?\bset\b.+?=|\binsert\W+?into\b.+?\bvalues\b)re";
const char POST_SQL[] =
    R"re('\W*?(--|#|or\b|/\*)|\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re";
const char COOKIE_SQL[] =
    R"re(\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re";
const char XSS[] = R"re(<.+?>|>.+?<)re";
const char OVERFLOW[] = R"re((%5c|%00|;|%3b))re";
const char UPLOAD[] =
    R"re(<%|<\?php|\beval\b|\$_(GET|POST|COOKIE|REQUEST|FILES|SERVER\b)|\$HTTP_|\bfile_put_contents\b|\bfwrite\b|<script.{1,128}?(runat|php).{0,128}?>)re";

static_assert(sizeof(GET_SQL) - 1 == 123);
static_assert(sizeof(POST_SQL) - 1 == 204);
static_assert(sizeof(COOKIE_SQL) - 1 == 183);
static_assert(sizeof(XSS) - 1 == 11);
static_assert(sizeof(OVERFLOW) - 1 == 15);
static_assert(sizeof(UPLOAD) - 1 == 141);

// Owns one compiled pattern for a test.
struct Compiled {
    pcre *re;
    explicit Compiled(const char *text) : re(Getpcompile(text)) {}
    ~Compiled() { pcre_free(re); }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
};

std::string repeat(const std::string &piece, size_t total)
{
    std::string text;
    while (text.size() + piece.size() <= total)
        text += piece;
    return text;
}

// ---- parse_ip ----

TEST(ParseIp, Addresses)
{
    struct Case {
        const char *text;
        int len;
        int rc;
        uint16_t family;
        const char *canonical;  // inet_ntop form of the stored address
    };
    const Case cases[] = {
        {"127.0.0.1", 9, 0, AF_INET, "127.0.0.1"},
        {"::1", 3, 0, AF_INET6, "::1"},
        {"0.0.0.0", 7, 0, AF_INET, "0.0.0.0"},
        {"255.255.255.255", 15, -1, 0, nullptr},
        {"10.1", 4, 0, AF_INET, "10.0.0.1"},
        {"012.0x10.0.1", 12, 0, AF_INET, "10.16.0.1"},
        {"10.0.0.1:81", 8, 0, AF_INET, "10.0.0.1"},
        {"fe80::1", 7, 0, AF_INET6, "fe80::1"},
        {"[fe80::2", 8, 0, AF_INET6, "fe80::2"},
        {"[fe80::3]", 9, 0, AF_INET6, "fe80::3"},
        {"2001:db8::1]", 12, -1, 0, nullptr},
        {":", 1, -1, 0, nullptr},
        {"fe80::1%eth0", 12, -1, 0, nullptr},
        {"www.example.com", 15, -1, 0, nullptr},
        {"localhost", 9, -1, 0, nullptr},
        {"", 0, -1, 0, nullptr},
        {"1.2.3.4", -1, -1, 0, nullptr},
        {"1.2\0.4", 6, -1, 0, nullptr},
    };
    for (const Case &c : cases) {
        SocketAddress addr;
        memset(&addr, 0, sizeof(addr));
        EXPECT_EQ(parse_ip(c.text, c.len, &addr, 8080), c.rc) << c.text;
        if (c.rc != 0)
            continue;
        EXPECT_EQ(addr.family, c.family) << c.text;
        EXPECT_EQ(addr.port, htons(8080)) << c.text;
        char shown[INET6_ADDRSTRLEN];
        const void *ip = c.family == AF_INET6 ? static_cast<const void *>(addr.ipv6)
                                              : static_cast<const void *>(&addr.ipv4);
        ASSERT_NE(inet_ntop(c.family, ip, shown, sizeof(shown)), nullptr) << c.text;
        EXPECT_STREQ(shown, c.canonical) << c.text;
    }
}

TEST(ParseIp, PortInNetworkOrder)
{
    SocketAddress addr{};
    ASSERT_EQ(parse_ip("1.2.3.4", 7, &addr, 80), 0);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&addr.port);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x50);
    // The port is stored as given, untested.
    ASSERT_EQ(parse_ip("1.2.3.4", 7, &addr, 0), 0);
    EXPECT_EQ(addr.port, 0);
}

TEST(ParseIp, ParsesOnlyTheGivenLength)
{
    // A host inside a request head: the bytes after it belong to the head.
    const char head[] = "10.0.0.1:81 HTTP/1.1";
    SocketAddress addr{};
    ASSERT_EQ(parse_ip(head, 8, &addr, 81), 0);
    EXPECT_EQ(addr.family, AF_INET);
    EXPECT_EQ(addr.ipv4, inet_addr("10.0.0.1"));
    EXPECT_EQ(addr.port, htons(81));
    // An IPv4 text followed, past its length, by more of the buffer.
    const char host[] = {'1', '.', '2', '.', '3', '.', '4', '5'};
    ASSERT_EQ(parse_ip(host, 7, &addr, 1), 0);
    EXPECT_EQ(addr.ipv4, inet_addr("1.2.3.4"));
    // An IPv6 text cut short: "fe80:" is no address.
    EXPECT_EQ(parse_ip("fe80::1", 5, &addr, 1), -1);
}

TEST(ParseIp, WritesOnlyFamilyPortAndAddress)
{
    SocketAddress addr;
    memset(&addr, 0xab, sizeof(addr));
    ASSERT_EQ(parse_ip("::1", 3, &addr, 443), 0);
    EXPECT_EQ(addr.flowinfo, 0xababababu);
    EXPECT_EQ(addr.scope_id, 0xababababu);
}

TEST(ParseIp, FailureLeavesRecordUntouched)
{
    const char *refused[] = {"255.255.255.255", "fe80::1%eth0", "host.example", ":", ""};
    for (const char *text : refused) {
        SocketAddress addr, before;
        memset(&addr, 0x5a, sizeof(addr));
        memcpy(&before, &addr, sizeof(addr));
        EXPECT_EQ(parse_ip(text, static_cast<int>(strlen(text)), &addr, 80), -1) << text;
        EXPECT_EQ(memcmp(&addr, &before, sizeof(addr)), 0) << text;
    }
}

// ---- patterns and bounded matching ----

TEST(Patterns, Getpcompile)
{
    Compiled caseless("abc");
    ASSERT_NE(caseless.re, nullptr);
    EXPECT_EQ(config_pattern_match(caseless.re, "xABCx", 5), 1);
    Compiled dotall("a.b");
    ASSERT_NE(dotall.re, nullptr);
    EXPECT_EQ(config_pattern_match(dotall.re, "a\nb", 3), 1);
    Compiled broken("(unclosed");
    EXPECT_EQ(broken.re, nullptr);
}

TEST(Patterns, MatchVerdicts)
{
    struct Case {
        const char *pattern;
        const char *text;
        int match;
    };
    const Case cases[] = {
        {GET_SQL, "/a?id=1'", 1},
        {GET_SQL, "/a?id=1 UNION all SELECT x", 1},
        {GET_SQL, "/a?q=update x set y=1", 1},
        {GET_SQL, "/a?q=update x set y", 0},
        {GET_SQL, "/index.html?page=2", 0},
        {POST_SQL, "name=x' or 1=1", 1},
        {POST_SQL, "a=1 union select b from c", 1},
        {POST_SQL, "name=o'brien", 0},
        {COOKIE_SQL, "s=1; q=/*x*/", 1},
        {COOKIE_SQL, "s=o'brien; t=--", 0},
        {XSS, "/<script>", 1},
        {XSS, "/a>b<c", 1},
        {XSS, "/a<b", 0},
        {OVERFLOW, "/a%3Bb", 1},
        {OVERFLOW, "/a;b", 1},
        {OVERFLOW, "/a%20b", 0},
        {UPLOAD, "<?PHP echo 1;", 1},
        {UPLOAD, "x=$_GET['a']", 1},
        {UPLOAD, "plain text upload", 0},
    };
    for (const Case &c : cases) {
        Compiled re(c.pattern);
        ASSERT_NE(re.re, nullptr) << c.pattern;
        EXPECT_EQ(config_pattern_match(re.re, c.text, static_cast<int>(strlen(c.text))), c.match)
            << c.text;
    }
}

TEST(Patterns, MatchesOnlyTheGivenLength)
{
    Compiled re(XSS);
    EXPECT_EQ(config_pattern_match(re.re, "/a<b>", 4), 0);
    EXPECT_EQ(config_pattern_match(re.re, "/a<b>", 5), 1);
}

TEST(Patterns, NullPatternMatchesNothing)
{
    EXPECT_EQ(config_pattern_match(nullptr, "'", 1), 0);
}

TEST(Patterns, LimitHitCountsAsMatchAndStaysFast)
{
    // Without an "=" the GET-SQL pattern cannot match, but every "update"
    // tries every later "set" up to the end of the text.
    Compiled re(GET_SQL);
    std::string text = repeat("update set ", 4095);
    EXPECT_EQ(config_pattern_match(re.re, "update set ", 11), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(config_pattern_match(re.re, text.data(), static_cast<int>(text.size())), 1);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 200);
}

}  // namespace
