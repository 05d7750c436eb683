// The built-in filter patterns as the tests expect them, the crafted texts
// that cost a backtracking matcher most, and a compiled pattern that a test
// owns. The filter benchmark uses them too.
#pragma once

#include "config/pattern.h"

// The built-in filter patterns as the pattern compiler must receive them.
inline constexpr char GET_SQL[] =
    R"re('|#|--|\bexec\b|/\*|\b(and|or|union)\b.+?\bselect\b|\bdeclare\W+?@|\bupdate\b.+?\bset\b.+?=|\binsert\W+?into\b.+?\bvalues\b)re";
inline constexpr char POST_SQL[] =
    R"re('\W*?(--|#|or\b|/\*)|\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re";
inline constexpr char COOKIE_SQL[] =
    R"re(\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re";
inline constexpr char XSS[] = R"re(<.+?>|>.+?<)re";
inline constexpr char OVERFLOW[] = R"re((%5c|%00|;|%3b))re";
inline constexpr char UPLOAD[] =
    R"re(<%|<\?php|\beval\b|\$_(GET|POST|COOKIE|REQUEST|FILES|SERVER\b)|\$HTTP_|\bfile_put_contents\b|\bfwrite\b|<script.{1,128}?(runat|php).{0,128}?>)re";

static_assert(sizeof(GET_SQL) - 1 == 123);
static_assert(sizeof(POST_SQL) - 1 == 204);
static_assert(sizeof(COOKIE_SQL) - 1 == 183);
static_assert(sizeof(XSS) - 1 == 11);
static_assert(sizeof(OVERFLOW) - 1 == 15);
static_assert(sizeof(UPLOAD) - 1 == 141);

// Repeated to fill a length, each makes some built-in pattern scan on from
// start after start, or backtrack far.
inline constexpr const char *CRAFTED_PIECES[] = {
    "update set ", "update set set set ", "or ", "and ", "union select ", "insert into ",
    "insert into values ", "declare ", "' ", "'", "/*", "/* ", "<", "> ", "<script ", "<script php ", "$_",
    "%", "a",
};

// Owns one compiled pattern.
struct Compiled {
    ConfigPattern *re;
    explicit Compiled(const char *text) : re(Getpcompile(text)) {}
    ~Compiled()
    {
        config_pattern_free(re);
    }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
};
