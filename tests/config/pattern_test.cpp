#include "config/pattern.h"
#include "support/patterns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string repeat(const std::string &piece, size_t total)
{
    std::string text;
    while (text.size() + piece.size() <= total)
        text += piece;
    return text;
}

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

// The verdict of the pattern as PCRE gives it with nothing bounding it: no
// study data, no limits of ours (PCRE's default of ten million steps per
// start position).
int unbounded_verdict(const char *pattern, const std::string &text)
{
    const char *error;
    int offset;
    pcre *re = pcre_compile(pattern, PCRE_CASELESS | PCRE_DOTALL, &error, &offset, nullptr);
    if (re == nullptr)
        return -100;
    int rc = pcre_exec(re, nullptr, text.data(), static_cast<int>(text.size()), 0, 0, nullptr, 0);
    pcre_free(re);
    if (rc == PCRE_ERROR_NOMATCH)
        return 0;
    return rc >= 0 ? 1 : rc;
}

// An ordinary text of exactly len bytes: the head once, then the tail over
// and over, cut where the length ends.
std::string long_text(const std::string &head, const std::string &tail, size_t len)
{
    std::string text = head;
    while (text.size() < len)
        text += tail;
    text.resize(len);
    return text;
}

TEST(Patterns, LongOrdinaryTextsGetThePatternsOwnVerdict)
{
    // Each begins with what starts a long lazy scan in some pattern (a
    // word of an SQL alternative, or "<" / ">"), then goes on with nothing
    // that completes it. Filters see at most 4095 bytes of a URL or cookie
    // and a body piece of at most 16 KiB.
    struct Case {
        const char *name;
        std::string head;
        std::string tail;
    };
    const Case cases[] = {
        {"search with and", "/search?q=black and white&x=", "a"},
        {"search with or", "/search?q=tea or coffee&page=2&sid=", "k9x2mq7w"},
        {"search with union", "/search?q=european union treaty&lang=en&t=", "0123456789abcdef"},
        {"update then set", "/blog/how-to-update-a-set-list/", "part-two/"},
        {"insert then into", "/docs/insert-a-picture-into-a-document/", "chapter/"},
        {"less-than early", "/compare?q=price < 100&sort=asc&f=", "brand-x,"},
        {"greater-than early", "/compare?q=size > 40&sort=asc&f=", "brand-x,"},
        {"natural language", "We walked along the river and watched the boats or the birds. ",
         "Then we went on through the old town, which was quiet at that hour, and sat "
         "down at a small table by the window, where the union of two streets met. "},
        {"json", R"({"query":"black and white","filters":{"size":"42 or 43"},"items":[)",
         R"({"id":12345,"name":"blue shoes","tags":["sale","new"],"price":59.9},)"},
        {"base64", "data=", "QmxhY2sgYW5kIHdoaXRlIHNob2VzLCB1bmlvbiBzcXVhcmUsIHVwZGF0ZSBzZXQ+PHRleHQ+"},
        {"tracking url", "/r?utm_source=newsletter&utm_medium=email&utm_campaign=spring and summer or autumn",
         "&gclid=Cj0KCQjw2v6mBhDpARIsABNf3x9&fbclid=IwAR2x7q&mc_eid=9f8e7d6c5b"},
    };
    struct Filter {
        const char *name;
        const char *pattern;
        size_t limit; // the longest text the filter is given
    };
    const Filter filters[] = {
        {"GET-SQL", GET_SQL, 4095}, {"POST-SQL", POST_SQL, 16384}, {"cookie-SQL", COOKIE_SQL, 4095},
        {"XSS", XSS, 4095},         {"special", OVERFLOW, 4095},   {"webshell", UPLOAD, 16384},
    };
    const size_t lengths[] = {1400, 1435, 2048, 3000, 4095, 8192, 16384};
    for (const Filter &f : filters) {
        Compiled re(f.pattern);
        // The same code without its JIT, as a pattern the JIT cannot take runs.
        ConfigPattern interpreted = {re.re->code, nullptr, re.re->counted, nullptr};
        for (const Case &c : cases)
            for (size_t len : lengths) {
                if (len > f.limit)
                    continue;
                std::string text = long_text(c.head, c.tail, len);
                int expected = unbounded_verdict(f.pattern, text);
                EXPECT_EQ(expected, 0) << f.name << ", " << c.name << ", " << len << " bytes: not ordinary";
                EXPECT_EQ(config_pattern_match(re.re, text.data(), static_cast<int>(len)), expected)
                    << f.name << ", " << c.name << ", " << len << " bytes";
                EXPECT_EQ(config_pattern_match(&interpreted, text.data(), static_cast<int>(len)), expected)
                    << f.name << ", " << c.name << ", " << len << " bytes, interpreted";
            }
    }
}

TEST(Patterns, CraftedTextsAreBlocked)
{
    // Texts that make a pattern scan on from start after start, or backtrack
    // without end; whatever drives matching into a limit counts as a match.
    struct Case {
        const char *name;
        const char *pattern;
        std::string text;
        int match;
    };
    const Case cases[] = {
        {"GET-SQL update set", GET_SQL, repeat("update set ", 4095), 1},
        {"GET-SQL update set set set", GET_SQL, repeat("update set set set ", 4095), 1},
        {"GET-SQL or", GET_SQL, repeat("or ", 4095), 1},
        {"GET-SQL and", GET_SQL, repeat("and ", 4095), 1},
        {"GET-SQL comments", GET_SQL, repeat("/*", 4095), 1},
        {"XSS angle brackets", XSS, std::string(4095, '<'), 1},
        {"POST-SQL apostrophes", POST_SQL, std::string(4095, '\''), 1},
        {"POST-SQL union select", POST_SQL, repeat("union select ", 16384), 1},
        {"cookie-SQL comments", COOKIE_SQL, repeat("/* ", 4095), 1},
        {"webshell script tags", UPLOAD, repeat("<script php ", 16384), 1},
        // Long but cheap for the pattern: its own verdict.
        {"special characters", OVERFLOW, std::string(4095, '%'), 0},
        {"webshell open tags", UPLOAD, repeat("<script", 4095), 0},
    };
    for (const Case &c : cases) {
        Compiled re(c.pattern);
        EXPECT_EQ(config_pattern_match(re.re, c.text.data(), static_cast<int>(c.text.size())), c.match)
            << c.name;
    }
    // The same patterns on short texts of the same kind, where nothing
    // comes near a limit.
    Compiled get(GET_SQL);
    EXPECT_EQ(config_pattern_match(get.re, "update set ", 11), 0);
    EXPECT_EQ(config_pattern_match(get.re, "or or or or ", 12), 0);
    Compiled xss(XSS);
    EXPECT_EQ(config_pattern_match(xss.re, "<<<<", 4), 0);
}

TEST(Patterns, InterpretedPatternKeepsTheLimits)
{
    // A pattern the JIT did not take runs in the interpreter with the same
    // verdicts and the same fail-closed limits.
    Compiled re(GET_SQL);
    ConfigPattern interpreted = {re.re->code, nullptr, re.re->counted, nullptr};
    EXPECT_EQ(config_pattern_match(&interpreted, "/a?id=1 UNION all SELECT x", 26), 1);
    std::string crafted = repeat("or ", 4095);
    EXPECT_EQ(config_pattern_match(&interpreted, crafted.data(), static_cast<int>(crafted.size())), 1);
    crafted = repeat("update set ", 4095);
    EXPECT_EQ(config_pattern_match(&interpreted, crafted.data(), static_cast<int>(crafted.size())), 1);
}

TEST(Patterns, BuiltInPatternsRunInTheJit)
{
    int available = 0;
    ASSERT_EQ(pcre_config(PCRE_CONFIG_JIT, &available), 0);
    if (!available)
        GTEST_SKIP() << "this PCRE has no JIT";
    for (const char *text : {GET_SQL, POST_SQL, COOKIE_SQL, XSS, OVERFLOW, UPLOAD}) {
        Compiled re(text);
        int jit = 0;
        ASSERT_NE(re.re->study, nullptr) << text;
        EXPECT_EQ(pcre_fullinfo(re.re->code, re.re->study, PCRE_INFO_JIT, &jit), 0) << text;
        EXPECT_EQ(jit, 1) << text;
        jit = 0;
        ASSERT_NE(re.re->counted_study, nullptr) << text;
        EXPECT_EQ(pcre_fullinfo(re.re->counted, re.re->counted_study, PCRE_INFO_JIT, &jit), 0) << text;
        EXPECT_EQ(jit, 1) << text;
    }
}

}  // namespace
