#include "config/pattern.h"
#include "support/patterns.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>

namespace {

std::string repeat(const std::string &piece, size_t total)
{
    std::string text;
    while (text.size() + piece.size() <= total)
        text += piece;
    return text;
}

// The same compiled pattern without its Vectorscan database: the bounded
// PCRE match that a pattern Vectorscan refuses keeps.
ConfigPattern bounded(const ConfigPattern *pattern)
{
    return {pattern->code, pattern->study, pattern->counted, pattern->counted_study, nullptr};
}

// The same again without the JIT, as a pattern the JIT cannot take runs.
ConfigPattern interpreted(const ConfigPattern *pattern)
{
    return {pattern->code, nullptr, pattern->counted, nullptr, nullptr};
}

int match(const ConfigPattern *pattern, const std::string &text)
{
    return config_pattern_match(pattern, text.data(), static_cast<int>(text.size()));
}

// The verdict of the pattern as PCRE gives it with nothing bounding it: no
// match limit at all, run by the JIT when it took the pattern (whose stack is
// bounded, where the interpreter would recurse on the C stack). 1, 0 or
// PCRE's error.
int unlimited_verdict(const ConfigPattern *pattern, const std::string &text)
{
    pcre_extra extra = pattern->study != nullptr ? *pattern->study : pcre_extra{};
    extra.flags |= PCRE_EXTRA_MATCH_LIMIT;
    extra.match_limit = ULONG_MAX;
    int rc = pcre_exec(pattern->code, &extra, text.data(), static_cast<int>(text.size()), 0, 0, nullptr, 0);
    if (rc == PCRE_ERROR_NOMATCH)
        return 0;
    return rc >= 0 ? 1 : rc;
}

// Printable, for a failure message.
std::string shown(const std::string &text)
{
    std::string out;
    for (unsigned char c : text.substr(0, 120)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return text.size() > 120 ? out + "..." : out;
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
        std::string text;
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
        // What Vectorscan's AVX-512 code misses.
        {XSS, "<" + std::string(103, 'x') + ">", 1},
        {OVERFLOW, std::string(64, 'x') + ";", 1},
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
        ConfigPattern pcre_only = bounded(re.re);
        EXPECT_EQ(match(re.re, c.text), c.match) << shown(c.text);
        EXPECT_EQ(match(&pcre_only, c.text), c.match) << shown(c.text) << ", bounded";
    }
}

TEST(Patterns, MatchesOnlyTheGivenLength)
{
    Compiled re(XSS);
    EXPECT_EQ(config_pattern_match(re.re, "/a<b>", 4), 0);
    EXPECT_EQ(config_pattern_match(re.re, "/a<b>", 5), 1);
    // A NUL is a byte of the text like any other.
    Compiled nul("a.b");
    EXPECT_EQ(config_pattern_match(nul.re, "a\0b", 3), 1);
}

TEST(Patterns, NullPatternMatchesNothing)
{
    EXPECT_EQ(config_pattern_match(nullptr, "'", 1), 0);
}

TEST(Patterns, BuiltInPatternsHaveAVectorscanDatabase)
{
    for (const char *text : {GET_SQL, POST_SQL, COOKIE_SQL, XSS, OVERFLOW, UPLOAD}) {
        Compiled re(text);
        EXPECT_NE(re.re->database, nullptr) << text;
    }
}

// Texts of the kinds a filter sees, from a fixed seed: the words the patterns
// look for among ordinary ones, in any letter case, joined by punctuation,
// line ends, NUL and bytes above 127; random bytes; base64.
std::string generated_text(std::mt19937 *rng)
{
    static const char *const words[] = {
        "select", "union",     "from",      "insert",   "into",      "values",
        "update", "set",       "declare",   "exec",     "and",       "or",
        "all",    "drop",      "table",     "script",   "php",       "runat",
        "eval",   "fwrite",    "$_get",     "$http_",   "admin",     "shoes",
        "black",  "white",     "the",       "id",       "page",      "1",
        "42",     "load_file", "union all", "or or or", "index.php", "file_put_contents"};
    static const std::string separators[] = {
        " ",    " ",  "+",  "=",  "&", "?",     "/",  ".",    "-",    "_",    "'",
        "--",   "#",  "/*", "*/", "<", ">",     "%",  "%3b",  ";",    "@",    "\n",
        "\r\n", "\t", ",",  "(",  ")", "<?php", "<%", "\xc4", "\xe4", "\xff", std::string(1, '\0')};
    static const char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    unsigned kind = (*rng)() % 10;
    if (kind < 2) {
        size_t len = (*rng)() % 50 == 0 ? 1000 + (*rng)() % 3000 : (*rng)() % 200;
        while (text.size() < len)
            text += kind == 0 ? static_cast<char>((*rng)() % 256) : base64[(*rng)() % 64];
        return text;
    }
    unsigned count = (*rng)() % 50 == 0 ? 100 + (*rng)() % 400 : (*rng)() % 30;
    if ((*rng)() % 4 == 0)
        text += "/";
    for (unsigned i = 0; i < count; i++) {
        std::string word = words[(*rng)() % std::size(words)];
        unsigned letter_case = (*rng)() % 3;  // as written, all capitals, or mixed
        for (char &c : word)
            if (letter_case == 1 || (letter_case == 2 && (*rng)() % 2 == 0))
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        text += word;
        if (i + 1 < count || (*rng)() % 2 == 0)
            text += separators[(*rng)() % std::size(separators)];
    }
    return text;
}

TEST(Patterns, VerdictsEqualUnlimitedPcre)
{
    // Configured patterns besides the built-in ones, each with constructs
    // where two matchers could read a pattern differently.
    const char *const patterns[] = {
        GET_SQL, POST_SQL, COOKIE_SQL, XSS, OVERFLOW, UPLOAD,
        // anchors
        "^/admin", R"re(\.php$)re", R"re(^select\b.*\bfrom)re", R"re(\A\W*union\b)re", R"re(\bfrom\z)re",
        R"re((?m)^drop\b)re",
        // word boundaries
        R"re(\bdrop\s+table\b)re", R"re(\Bin\B)re", R"re(\bor\b\s*\d)re",
        // \W
        R"re(union\W+select)re", R"re(\W{3,})re",
        // classes
        R"re([^a-z0-9 ]{4})re", R"re([[:punct:]][[:space:]][[:alpha:]])re", R"re(%[0-9a-f]{2})re",
        R"re([\x80-\xff]+[<>])re", R"re([^\w\s])re",
        // bounded repeats
        R"re(s{2,3})re", R"re((or\W){3,5})re", R"re(select.{0,20}from)re", R"re(<.{1,8}>)re",
        // alternation
        R"re(exec|eval|fwrite)re", R"re((union|insert)\s(all|into))re",
        // alternatives that match the empty text
        "^$|drop", "^(admin)?$",
        // letter case
        "SeLeCt", "(?-i)Select", R"re((?-i:UNION) all)re", "[A-Z]{5}",
    };
    constexpr int TEXTS = 2000;
    for (const char *pattern : patterns) {
        Compiled re(pattern);
        ASSERT_NE(re.re, nullptr) << pattern;
        ASSERT_NE(re.re->database, nullptr) << pattern;
        std::mt19937 rng(30);
        int hits = 0, differ = 0;
        for (int i = 0; i < TEXTS; i++) {
            std::string text = generated_text(&rng);
            int expected = unlimited_verdict(re.re, text);
            hits += expected == 1;
            if (match(re.re, text) != expected && differ++ < 3)
                ADD_FAILURE() << pattern << ": \"" << shown(text) << "\" (" << text.size()
                              << " bytes), unlimited PCRE " << expected;
        }
        EXPECT_EQ(differ, 0) << pattern;
        // Both verdicts must occur for the comparison to say something.
        EXPECT_GT(hits, 0) << pattern;
        EXPECT_LT(hits, TEXTS) << pattern;
    }
}

TEST(Patterns, PatternsVectorscanRefusesKeepTheBoundedMatch)
{
    struct Case {
        const char *name;
        const char *pattern;
        const char *hit;
        std::string miss;
    };
    const Case cases[] = {
        {"back-reference", R"re((\w+)=\1\b)re", "/a?id=ID", "/a?id=1"},
        {"look-ahead", "union(?=.*select)", "union all select", "union all"},
        {"look-behind", "(?<!o')brien", "x=brien", "x=o'brien"},
        {"repeat too large", "x{1,65535}y", "xxy", "yx"},
        // PCRE refuses a text that is not UTF-8, and that counts as a hit.
        {"UTF-8 pattern", "(*UTF8)drop", "\xff\xfe", "plain"},
        {"UTF-8 pattern, valid text", "(*UTF8)drop", "DROP", "dr\xc3\xb6p"},
    };
    for (const Case &c : cases) {
        Compiled re(c.pattern);
        ASSERT_NE(re.re, nullptr) << c.name;
        EXPECT_EQ(re.re->database, nullptr) << c.name;
        EXPECT_EQ(match(re.re, c.hit), 1) << c.name;
        EXPECT_EQ(match(re.re, c.miss), 0) << c.name;
    }
    // And the bounds still hold for such a pattern: a crafted text that
    // reaches them is a hit.
    Compiled re(R"re(\b(\w+)\b.+?\bselect\b.+?\1)re");
    ASSERT_NE(re.re, nullptr);
    EXPECT_EQ(re.re->database, nullptr);
    EXPECT_EQ(match(re.re, repeat("or ", 4095)), 1);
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

struct Filter {
    const char *name;
    const char *pattern;
    size_t limit;  // the longest text the filter is given
};

const Filter filters[] = {
    {"GET-SQL", GET_SQL, 4095}, {"POST-SQL", POST_SQL, 16384}, {"cookie-SQL", COOKIE_SQL, 4095},
    {"XSS", XSS, 4095},         {"special", OVERFLOW, 4095},   {"webshell", UPLOAD, 16384},
};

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
    const size_t lengths[] = {1400, 1435, 2048, 3000, 4095, 8192, 16384};
    for (const Filter &f : filters) {
        Compiled re(f.pattern);
        ConfigPattern jit = bounded(re.re);
        ConfigPattern interpreter = interpreted(re.re);
        for (const Case &c : cases)
            for (size_t len : lengths) {
                if (len > f.limit)
                    continue;
                std::string text = long_text(c.head, c.tail, len);
                std::string name =
                    std::string(f.name) + ", " + c.name + ", " + std::to_string(len) + " bytes";
                int expected = unlimited_verdict(re.re, text);
                EXPECT_EQ(expected, 0) << name << ": not ordinary";
                EXPECT_EQ(match(re.re, text), expected) << name;
                EXPECT_EQ(match(&jit, text), expected) << name << ", bounded";
                EXPECT_EQ(match(&interpreter, text), expected) << name << ", bounded, interpreted";
            }
    }
}

TEST(Patterns, CraftedTextsGetTheUnlimitedVerdict)
{
    // The texts that drive the bounded match into its limits, at the
    // longest lengths each filter is given.
    for (const Filter &f : filters) {
        Compiled re(f.pattern);
        for (const char *piece : CRAFTED_PIECES)
            for (size_t len : {size_t{4095}, size_t{16384}}) {
                if (len > f.limit)
                    continue;
                std::string text = long_text(piece, piece, len);
                int expected = unlimited_verdict(re.re, text);
                EXPECT_EQ(match(re.re, text), expected)
                    << f.name << ", \"" << piece << "\" repeated to " << len << " bytes";
                if (strcmp(piece, "insert into ") == 0) {
                    EXPECT_EQ(expected, 0) << f.name << ", " << len << " bytes";
                }
            }
    }
}

TEST(Patterns, OneScratchSpaceServesEveryDatabase)
{
    // The second database needs a larger scratch space than the first; the
    // first still scans with the grown one. A scan that could not run would
    // fall back to the bounded match, whose verdict on these texts is a hit.
    Compiled xss(XSS);
    Compiled post(POST_SQL);
    ASSERT_NE(xss.re->database, nullptr);
    ASSERT_NE(post.re->database, nullptr);
    std::string brackets(4095, '<');
    std::string apostrophes(16384, '\'');
    ConfigPattern xss_bounded = bounded(xss.re);
    ConfigPattern post_bounded = bounded(post.re);
    ASSERT_EQ(match(&xss_bounded, brackets), 1);
    ASSERT_EQ(match(&post_bounded, apostrophes), 1);
    EXPECT_EQ(match(xss.re, brackets), 0);
    EXPECT_EQ(match(post.re, apostrophes), 0);
    EXPECT_EQ(match(xss.re, "<b>"), 1);
    EXPECT_EQ(match(post.re, "x' or 1=1"), 1);
}

TEST(Patterns, CraftedTextsReachTheBoundsWithoutVectorscan)
{
    // Without a database, texts that make a pattern scan on from start after
    // start, or backtrack without end, reach the bounds, and whatever drives
    // matching into a limit counts as a match.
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
        ConfigPattern pcre_only = bounded(re.re);
        EXPECT_EQ(match(&pcre_only, c.text), c.match) << c.name;
    }
    // The same patterns on short texts of the same kind, where nothing
    // comes near a limit.
    Compiled get(GET_SQL);
    ConfigPattern get_bounded = bounded(get.re);
    EXPECT_EQ(config_pattern_match(&get_bounded, "update set ", 11), 0);
    EXPECT_EQ(config_pattern_match(&get_bounded, "or or or or ", 12), 0);
    Compiled xss(XSS);
    ConfigPattern xss_bounded = bounded(xss.re);
    EXPECT_EQ(config_pattern_match(&xss_bounded, "<<<<", 4), 0);
}

TEST(Patterns, InterpretedPatternKeepsTheLimits)
{
    // A pattern the JIT did not take runs in the interpreter with the same
    // verdicts and the same fail-closed limits.
    Compiled re(GET_SQL);
    ConfigPattern interpreter = interpreted(re.re);
    EXPECT_EQ(config_pattern_match(&interpreter, "/a?id=1 UNION all SELECT x", 26), 1);
    EXPECT_EQ(match(&interpreter, repeat("or ", 4095)), 1);
    EXPECT_EQ(match(&interpreter, repeat("update set ", 4095)), 1);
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
