// The cost of one filter check, per built-in pattern, with the JIT and in
// the interpreter (the path of a pattern the JIT cannot take), through the
// matcher the daemon uses, limits and step budget included:
//   - typical texts: a short URL, a 60-byte query, a cookie, a 1 KB form body;
//   - the worst of a list of crafted texts at 4096 bytes (the longest URL or
//     cookie a filter sees) and at 16384 bytes (the largest body piece);
//   - ordinary generated texts of 300 to 16384 bytes: the slowest check, and
//     how many verdicts differ from PCRE's without any limit (must be 0).
// Times are microseconds per call, the mean of repeated calls.
//
//   build/release/bench/filters [--quick]
#include <pcre.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/conf.h"

namespace {

struct Builtin {
    const char *name;
    const char *text;
};

const Builtin builtins[] = {
    {"GET-SQL",
     R"re('|#|--|\bexec\b|/\*|\b(and|or|union)\b.+?\bselect\b|\bdeclare\W+?@|\bupdate\b.+?\bset\b.+?=|\binsert\W+?into\b.+?\bvalues\b)re"},
    {"POST-SQL",
     R"re('\W*?(--|#|or\b|/\*)|\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re"},
    {"cookie-SQL",
     R"re(\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re"},
    {"XSS", R"re(<.+?>|>.+?<)re"},
    {"special", R"re((%5c|%00|;|%3b))re"},
    {"webshell",
     R"re(<%|<\?php|\beval\b|\$_(GET|POST|COOKIE|REQUEST|FILES|SERVER\b)|\$HTTP_|\bfile_put_contents\b|\bfwrite\b|<script.{1,128}?(runat|php).{0,128}?>)re"},
};

struct Typical {
    const char *name;
    std::string text;
};

std::string form_body()
{
    std::string body;
    for (int i = 0; body.size() < 1024; i++)
        body += "field" + std::to_string(i) + "=black+and+white+shoes+size+42&";
    body.resize(1024);
    return body;
}

const std::vector<Typical> typicals = {
    {"short URL", "/index.html"},
    {"60-byte query", "/shop/search?q=black+and+white+shoes&size=42&page=2&sort=asc"},
    {"cookie", "session=9f8e7d6c5b4a39281706f5e4; lang=en-GB; theme=dark; consent=1"},
    {"1 KB form body", form_body()},
};

// Repeated to fill the length: each makes some pattern scan on from start
// after start, or backtrack far.
const char *const crafted[] = {
    "update set ",
    "update set set set ",
    "or ",
    "and ",
    "union select ",
    "insert into ",
    "insert into values ",
    "declare ",
    "' ",
    "'",
    "/*",
    "/* ",
    "<",
    "> ",
    "<script ",
    "<script php ",
    "$_",
    "%",
    "a",
};

std::string repeat(const char *piece, size_t len)
{
    std::string text;
    while (text.size() < len)
        text += piece;
    text.resize(len);
    return text;
}

// The same compiled code run by the JIT and by the interpreter.
struct Variant {
    ConfigPattern jit;
    ConfigPattern interpreted;
};

double micros_per_call(const ConfigPattern *pattern, const std::string &text, int *verdict)
{
    using clock = std::chrono::steady_clock;
    long calls = 0;
    auto start = clock::now();
    auto spent = clock::duration::zero();
    // At least 3 calls and 20 ms, at most a million calls.
    while (calls < 3 || (spent < std::chrono::milliseconds(20) && calls < 1000000)) {
        *verdict = config_pattern_match(pattern, text.data(), static_cast<int>(text.size()));
        calls++;
        spent = clock::now() - start;
    }
    return std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(calls);
}

int unbounded_verdict(const char *pattern, const std::string &text)
{
    const char *error;
    int offset;
    pcre *re = pcre_compile(pattern, PCRE_CASELESS | PCRE_DOTALL, &error, &offset, nullptr);
    int rc = pcre_exec(re, nullptr, text.data(), static_cast<int>(text.size()), 0, 0, nullptr, 0);
    pcre_free(re);
    return rc >= 0 ? 1 : rc == PCRE_ERROR_NOMATCH ? 0 : rc;
}

void print_typical(const Variant *v)
{
    for (const Typical &t : typicals) {
        int verdict_jit, verdict_interpreted;
        double jit = micros_per_call(&v->jit, t.text, &verdict_jit);
        double interpreted = micros_per_call(&v->interpreted, t.text, &verdict_interpreted);
        printf("  %-22s %6zu B  jit %9.2f us  interpreter %9.2f us  match %d\n", t.name, t.text.size(), jit,
               interpreted, verdict_jit);
    }
}

struct Worst {
    const char *text = "";
    double micros = 0;
    int verdict = 0;
};

// Returns the worst time of the two paths at this length.
double print_worst(const Variant *v, size_t len)
{
    Worst jit, interpreted;
    for (const char *piece : crafted) {
        std::string text = repeat(piece, len);
        int verdict;
        double us = micros_per_call(&v->jit, text, &verdict);
        if (us > jit.micros)
            jit = {piece, us, verdict};
        us = micros_per_call(&v->interpreted, text, &verdict);
        if (us > interpreted.micros)
            interpreted = {piece, us, verdict};
    }
    printf("  worst at %5zu B        jit %9.2f us (\"%s\" repeated, match %d)  interpreter %9.2f us (\"%s\" "
           "repeated, match %d)\n",
           len, jit.micros, jit.text, jit.verdict, interpreted.micros, interpreted.text, interpreted.verdict);
    return jit.micros > interpreted.micros ? jit.micros : interpreted.micros;
}

// Words with one in twelve an SQL or markup word, as ordinary queries,
// forms and prose carry them.
std::string ordinary_text(std::mt19937 *rng, size_t len)
{
    static const char *const words[] = {"black", "white", "the",   "house", "search", "product",
                                        "blue",  "shoes", "price", "value", "city",   "news",
                                        "music", "video", "free",  "best",  "review", "page",
                                        "user",  "item",  "data",  "name",  "order",  "color"};
    static const char *const sql[] = {"and",    "or",    "select", "from",    "<",      ">",
                                      "=",      "union", "update", "set",     "insert", "into",
                                      "values", "/",     "&",      "declare", "exec"};
    static const char *const separators[] = {" ", "+", "&", "=", "-", "/", ", "};
    std::string text;
    while (text.size() < len) {
        if ((*rng)() % 12 == 0)
            text += sql[(*rng)() % std::size(sql)];
        else
            text += words[(*rng)() % std::size(words)];
        text += separators[(*rng)() % std::size(separators)];
    }
    text.resize(len);
    return text;
}

void print_ordinary(const Builtin *b, const Variant *v, int count)
{
    std::mt19937 rng(1);
    double slowest_jit = 0, slowest_interpreted = 0;
    int differ = 0;
    for (int i = 0; i < count; i++) {
        std::string text = ordinary_text(&rng, 300 + rng() % (16384 - 300 + 1));
        int expected = unbounded_verdict(b->text, text);
        int verdict;
        double us = micros_per_call(&v->jit, text, &verdict);
        differ += verdict != expected;
        slowest_jit = us > slowest_jit ? us : slowest_jit;
        us = micros_per_call(&v->interpreted, text, &verdict);
        differ += verdict != expected;
        slowest_interpreted = us > slowest_interpreted ? us : slowest_interpreted;
    }
    printf("  %d ordinary texts      jit %9.2f us slowest  interpreter %9.2f us slowest  verdicts differing "
           "from unlimited PCRE: %d\n",
           count, slowest_jit, slowest_interpreted, differ);
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    int jit_available = 0;
    pcre_config(PCRE_CONFIG_JIT, &jit_available);
    printf("PCRE %s, JIT %s\n", pcre_version(), jit_available ? "available" : "not available");
    double worst = 0;
    for (const Builtin &b : builtins) {
        ConfigPattern *compiled = Getpcompile(b.text);
        const char *error;
        Variant v = {*compiled,
                     {compiled->code, pcre_study(compiled->code, 0, &error), compiled->counted,
                      pcre_study(compiled->counted, 0, &error)}};
        int jit = 0;
        pcre_fullinfo(compiled->code, compiled->study, PCRE_INFO_JIT, &jit);
        printf("%s (%s)\n", b.name, jit ? "JIT compiled" : "JIT refused it: both rows interpreted");
        print_typical(&v);
        for (size_t len : {4096, 16384}) {
            double us = print_worst(&v, len);
            worst = us > worst ? us : worst;
        }
        print_ordinary(&b, &v, quick ? 50 : 500);
        pcre_free_study(v.interpreted.study);
        pcre_free_study(v.interpreted.counted_study);
        config_pattern_free(compiled);
    }
    printf("worst check overall: %.0f us\n", worst);
    return 0;
}
