// The cost of one filter check, per built-in pattern, through the matcher
// the daemon uses, in three columns: the pattern's Vectorscan database (the
// daemon's path for every pattern Vectorscan takes), and the bounded PCRE
// match with the JIT and in the interpreter (the path of a pattern Vectorscan
// refuses, and of one the JIT cannot take), limits and step budget included:
//   - typical texts: a short URL, a 60-byte query, a cookie, a 1 KB form body;
//   - the worst of a list of crafted texts at 4096 bytes (the longest URL or
//     cookie a filter sees) and at 16384 bytes (the largest body piece);
//   - MB/s over 16 MiB of base64 in 16 KiB pieces, as an upload is checked;
//   - generated texts of 300 to 16384 bytes (words, some of them SQL and
//     script words, in any letter case; base64; random bytes): the slowest
//     check, and how many verdicts differ from PCRE's without any limit.
// Times are microseconds per call, the mean of repeated calls. The machine
// may be shared: compare the columns of one run, not runs.
//
//   build/release/bench/filters [--quick]
#include <pcre.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/conf.h"
#include "support/patterns.h"

namespace {

struct Builtin {
    const char *name;
    const char *text;
    bool sql;
};

const Builtin builtins[] = {
    {"GET-SQL", GET_SQL, true}, {"POST-SQL", POST_SQL, true}, {"cookie-SQL", COOKIE_SQL, true},
    {"XSS", XSS, false},        {"special", OVERFLOW, false}, {"webshell", UPLOAD, false},
};

struct Typical {
    const char *name;
    std::string text;
    bool short_check; // one of the checks every request may take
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
    {"short URL", "/index.html", true},
    {"60-byte query", "/shop/search?q=black+and+white+shoes&size=42&page=2&sort=asc", true},
    {"cookie", "session=9f8e7d6c5b4a39281706f5e4; lang=en-GB; theme=dark; consent=1", true},
    {"1 KB form body", form_body(), false},
};

std::string repeat(const char *piece, size_t len)
{
    std::string text;
    while (text.size() < len)
        text += piece;
    text.resize(len);
    return text;
}

// The three paths of one compiled pattern.
constexpr int MATCHERS = 3;
const char *const matcher_names[MATCHERS] = {"vectorscan", "jit", "interpreter"};

struct Matchers {
    ConfigPattern path[MATCHERS];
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

// PCRE's verdict with no match limit at all: the JIT code, whose stack is
// bounded, with the limit lifted. 1, 0 or PCRE's error.
int unlimited_verdict(const ConfigPattern *pattern, const std::string &text)
{
    pcre_extra extra = pattern->study != nullptr ? *pattern->study : pcre_extra{};
    extra.flags |= PCRE_EXTRA_MATCH_LIMIT;
    extra.match_limit = ULONG_MAX;
    int rc = pcre_exec(pattern->code, &extra, text.data(), static_cast<int>(text.size()), 0, 0, nullptr, 0);
    return rc >= 0 ? 1 : rc == PCRE_ERROR_NOMATCH ? 0 : rc;
}

// Returns the Vectorscan figure of the short checks' worst excess over the
// JIT's, in microseconds.
double print_typical(const Matchers *m)
{
    double excess = -1e9;
    for (const Typical &t : typicals) {
        double us[MATCHERS];
        int verdict[MATCHERS];
        for (int i = 0; i < MATCHERS; i++)
            us[i] = micros_per_call(&m->path[i], t.text, &verdict[i]);
        printf("  %-22s %6zu B  vectorscan %8.2f us  jit %9.2f us  interpreter %9.2f us  match %d %d %d\n",
               t.name, t.text.size(), us[0], us[1], us[2], verdict[0], verdict[1], verdict[2]);
        if (t.short_check && us[0] - us[1] > excess)
            excess = us[0] - us[1];
    }
    return excess;
}

struct Worst {
    const char *text = "";
    double micros = 0;
    int verdict = 0;
};

// Returns the Vectorscan figure at this length.
double print_worst(const Matchers *m, size_t len)
{
    Worst worst[MATCHERS];
    for (const char *piece : CRAFTED_PIECES) {
        std::string text = repeat(piece, len);
        for (int i = 0; i < MATCHERS; i++) {
            int verdict;
            double us = micros_per_call(&m->path[i], text, &verdict);
            if (us > worst[i].micros)
                worst[i] = {piece, us, verdict};
        }
    }
    printf("  worst at %5zu B", len);
    for (int i = 0; i < MATCHERS; i++)
        printf("  %s %9.2f us (\"%s\" repeated, match %d)", matcher_names[i], worst[i].micros, worst[i].text,
               worst[i].verdict);
    printf("\n");
    return worst[0].micros;
}

// 16 MiB of base64 from a fixed seed, as an upload carries it.
std::string base64_upload()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(64);
    std::string text(16 << 20, 'A');
    for (char &c : text)
        c = alphabet[rng() % 64];
    return text;
}

// Returns the MB/s of each matcher over the upload in 16 KiB pieces.
void print_throughput(const Matchers *m, const std::string &upload, double *mbps)
{
    constexpr size_t PIECE = 16384;
    using clock = std::chrono::steady_clock;
    printf("  16 MiB base64 in 16 KiB pieces");
    for (int i = 0; i < MATCHERS; i++) {
        int hits = 0;
        size_t bytes = 0;
        auto start = clock::now();
        // At least the whole upload once and 100 ms.
        while (bytes < upload.size() || clock::now() - start < std::chrono::milliseconds(100))
            for (size_t at = 0; at < upload.size(); at += PIECE, bytes += PIECE)
                hits += config_pattern_match(&m->path[i], upload.data() + at, static_cast<int>(PIECE));
        double seconds = std::chrono::duration<double>(clock::now() - start).count();
        mbps[i] = static_cast<double>(bytes) / 1e6 / seconds;
        printf("  %s %8.1f MB/s (%d hits)", matcher_names[i], mbps[i], hits);
    }
    printf("\n");
}

// One of three kinds: words, one in twelve an SQL or markup word, in any
// letter case, as ordinary queries, forms and prose carry them; base64;
// random bytes.
std::string generated_text(std::mt19937 *rng, size_t len)
{
    static const char *const words[] = {"black", "white", "the",   "house", "search", "product",
                                        "blue",  "shoes", "price", "value", "city",   "news",
                                        "music", "video", "free",  "best",  "review", "page",
                                        "user",  "item",  "data",  "name",  "order",  "color"};
    static const char *const sql[] = {"and",    "or",    "select", "from",    "<",      ">",
                                      "=",      "union", "update", "set",     "insert", "into",
                                      "values", "/",     "&",      "declare", "exec",   "<script"};
    static const char *const separators[] = {" ", "+", "&", "=", "-", "/", ", "};
    static const char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    switch ((*rng)() % 4) {
    case 0:
        while (text.size() < len)
            text += base64[(*rng)() % 64];
        return text;
    case 1:
        while (text.size() < len)
            text += static_cast<char>((*rng)() % 256);
        return text;
    default:
        break;
    }
    while (text.size() < len) {
        std::string word =
            (*rng)() % 12 == 0 ? sql[(*rng)() % std::size(sql)] : words[(*rng)() % std::size(words)];
        if ((*rng)() % 4 == 0)
            for (char &c : word)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        text += word;
        text += separators[(*rng)() % std::size(separators)];
    }
    text.resize(len);
    return text;
}

// Returns the number of verdicts that differ from unlimited PCRE's.
int print_generated(const Matchers *m, int count)
{
    std::mt19937 rng(1);
    double slowest[MATCHERS] = {};
    int differ[MATCHERS] = {};
    for (int n = 0; n < count; n++) {
        std::string text = generated_text(&rng, 300 + rng() % (16384 - 300 + 1));
        int expected = unlimited_verdict(&m->path[0], text);
        for (int i = 0; i < MATCHERS; i++) {
            int verdict;
            double us = micros_per_call(&m->path[i], text, &verdict);
            differ[i] += verdict != expected;
            slowest[i] = us > slowest[i] ? us : slowest[i];
        }
    }
    printf("  %d generated texts slowest", count);
    for (int i = 0; i < MATCHERS; i++)
        printf("  %s %9.2f us", matcher_names[i], slowest[i]);
    printf("\n  verdicts differing from unlimited PCRE:");
    for (int i = 0; i < MATCHERS; i++)
        printf("  %s %d", matcher_names[i], differ[i]);
    printf("\n");
    return differ[0];
}

struct Aims {
    double sql_speedup = 1e9;   // the lowest Vectorscan / JIT ratio on base64
    double worst_16k = 0;       // the highest Vectorscan worst at 16 KiB, us
    int differ = 0;             // Vectorscan verdicts differing from unlimited PCRE
    double short_excess = -1e9; // the most a short check took over the JIT, us
};

void print_aims(const Aims *a)
{
    printf("aims (Vectorscan beside PCRE in this run):\n");
    printf("  SQL patterns on base64, the lowest speed-up over the JIT: %.1fx (aim: at least 10x)\n",
           a->sql_speedup);
    printf("  worst crafted 16 KiB text of any built-in pattern: %.0f us (aim: within 2000 us)\n",
           a->worst_16k);
    printf("  verdicts differing from unlimited PCRE: %d (aim: 0)\n", a->differ);
    printf("  short checks, the most over the JIT: %+.2f us (aim: at most +0.30 us)\n", a->short_excess);
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    int jit_available = 0;
    pcre_config(PCRE_CONFIG_JIT, &jit_available);
    printf("PCRE %s, JIT %s; Vectorscan %s\n", pcre_version(), jit_available ? "available" : "not available",
           hs_version());
    std::string upload = base64_upload();
    Aims aims;
    for (const Builtin &b : builtins) {
        ConfigPattern *compiled = Getpcompile(b.text);
        if (compiled->database == nullptr) {
            printf("%s: Vectorscan refused it\n", b.name);
            return 1;
        }
        const char *error;
        Matchers m = {{*compiled,
                       {compiled->code, compiled->study, compiled->counted, compiled->counted_study, nullptr},
                       {compiled->code, pcre_study(compiled->code, 0, &error), compiled->counted,
                        pcre_study(compiled->counted, 0, &error), nullptr}}};
        int jit = 0;
        pcre_fullinfo(compiled->code, compiled->study, PCRE_INFO_JIT, &jit);
        printf("%s (%s)\n", b.name, jit ? "JIT compiled" : "JIT refused it: both PCRE columns interpreted");
        double excess = print_typical(&m);
        aims.short_excess = excess > aims.short_excess ? excess : aims.short_excess;
        print_worst(&m, 4096);
        double worst = print_worst(&m, 16384);
        aims.worst_16k = worst > aims.worst_16k ? worst : aims.worst_16k;
        double mbps[MATCHERS];
        print_throughput(&m, upload, mbps);
        if (b.sql && mbps[0] / mbps[1] < aims.sql_speedup)
            aims.sql_speedup = mbps[0] / mbps[1];
        aims.differ += print_generated(&m, quick ? 50 : 500);
        pcre_free_study(m.path[2].study);
        pcre_free_study(m.path[2].counted_study);
        config_pattern_free(compiled);
    }
    print_aims(&aims);
    return 0;
}
