#include "config/pattern.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/pool.h"

// The one scratch space of all databases. Every database compiled grows it
// to fit, so that it fits them all and no match allocates; matching with it
// is therefore for one thread, the main thread.
static hs_scratch_t *pattern_scratch = nullptr;

// The flags that give Vectorscan PCRE's reading of the text: caseless and
// dot-all as PCRE compiles it; one match is all a verdict needs; a pattern
// that can match nothing at all ("a|") is taken and, as in PCRE, matches
// every text.
constexpr unsigned PATTERN_SCAN_FLAGS =
    HS_FLAG_CASELESS | HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

// Debian 12's Vectorscan (5.4.9) holds its scan code once per CPU family,
// each under a name of its own, and picks one when it is loaded. Its AVX-512
// code misses matches: "<.+?>" does not find "<", 103 bytes or more and ">",
// and a one-byte alternative (the ";" of the special-character pattern) 64
// bytes or more into a text is not seen. Its AVX2 code gives PCRE's verdicts.
// On a CPU with AVX-512 the scan therefore calls the AVX2 code by its name,
// with databases compiled for the same CPU without AVX-512; a library that
// has no such name takes no pattern there.
extern "C" hs_error_t avx2_hs_scan(const hs_database_t *db, const char *data, unsigned int length,
                                   unsigned int flags, hs_scratch_t *scratch, match_event_handler on_event,
                                   void *context) __attribute__((weak));

using PatternScan = hs_error_t (*)(const hs_database_t *, const char *, unsigned int, unsigned int,
                                   hs_scratch_t *, match_event_handler, void *);

constexpr unsigned long long PATTERN_AVX512 = HS_CPU_FEATURES_AVX512 | HS_CPU_FEATURES_AVX512VBMI;

// Chosen at the first compilation; null while Vectorscan is not to be used.
static PatternScan pattern_scan = nullptr;
static hs_platform_info_t pattern_platform;

static bool pattern_scan_chosen()
{
    if (pattern_scan != nullptr)
        return true;
    if (hs_populate_platform(&pattern_platform) != HS_SUCCESS)
        return false;
    if ((pattern_platform.cpu_features & PATTERN_AVX512) == 0) {
        pattern_scan = hs_scan;
    } else if (avx2_hs_scan != nullptr) {
        pattern_platform.cpu_features &= ~PATTERN_AVX512;
        pattern_scan = avx2_hs_scan;
    }
    return pattern_scan != nullptr;
}

// Vectorscan takes up to 0.1 s to compile one of the built-in patterns. A
// text it compiled before in this process (the daemon compiles each text
// once, the tests start the configuration many times over) is restored from
// the serialized database of that compilation instead.
struct PatternCompiled {
    char *text;
    char *bytes;
    size_t size;
};

constexpr int PATTERN_COMPILED_MAX = 16;

static PatternCompiled pattern_compiled[PATTERN_COMPILED_MAX];
static int pattern_compiled_count = 0;

static hs_database_t *pattern_restore(const char *text)
{
    for (int i = 0; i < pattern_compiled_count; i++) {
        const PatternCompiled *compiled = &pattern_compiled[i];
        hs_database_t *database = nullptr;
        if (strcmp(compiled->text, text) == 0 &&
            hs_deserialize_database(compiled->bytes, compiled->size, &database) == HS_SUCCESS)
            return database;
    }
    return nullptr;
}

static void pattern_keep(const char *text, const hs_database_t *database)
{
    if (pattern_compiled_count == PATTERN_COMPILED_MAX)
        return;
    PatternCompiled *compiled = &pattern_compiled[pattern_compiled_count];
    if (hs_serialize_database(database, &compiled->bytes, &compiled->size) != HS_SUCCESS)
        return;
    size_t size = strlen(text) + 1;
    compiled->text = static_cast<char *>(heap_alloc(size));
    memcpy(compiled->text, text, size);
    pattern_compiled_count++;
}

// Null when Vectorscan refuses the text (a back-reference, a look-around, a
// repeat too large for it). A pattern that PCRE reads as UTF-8 ("(*UTF8)")
// is not given to it either: PCRE refuses a text that is not valid UTF-8,
// which counts as a match, where Vectorscan's verdict on one is undefined.
static hs_database_t *pattern_database(const char *text, const pcre *code)
{
    unsigned long options = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_OPTIONS, &options) != 0 || (options & PCRE_UTF8) != 0 ||
        !pattern_scan_chosen())
        return nullptr;
    hs_database_t *database = pattern_restore(text);
    if (database == nullptr) {
        hs_compile_error_t *refusal = nullptr;
        if (hs_compile(text, PATTERN_SCAN_FLAGS, HS_MODE_BLOCK, &pattern_platform, &database, &refusal) !=
            HS_SUCCESS) {
            hs_free_compile_error(refusal);
            return nullptr;
        }
        pattern_keep(text, database);
    }
    // A failed growth may have freed the old scratch space, which other
    // databases use: like any start-up allocation, it ends the process.
    if (hs_alloc_scratch(database, &pattern_scratch) != HS_SUCCESS) {
        fprintf(stderr, "quendril: out of memory (pattern scratch space)\n");
        exit(1);
    }
    return database;
}

// The bounded PCRE match, for a pattern that Vectorscan does not take.
// Bounds on one match. PCRE counts its match limit afresh at every start
// position, so a limit alone lets a text with many cheap starts (each "or" of
// "or or or ..." scanning on to the end for "select") cost the sum of them
// all. A match therefore runs in up to two passes:
//  - the quick pass runs the pattern as given, with a per-start limit that is
//    a share of a fixed budget of steps over the text's length, so the whole
//    pass is bounded; when it ends without reaching the limit its verdict is
//    the pattern's own;
//  - only when it reached the limit does the counted pass run: the pattern
//    compiled with a callout before each item, the callout counting the steps
//    of the whole call against one budget, and the full per-start limit.
// Reaching a limit or the budget in the counted pass counts as a match.
// Measured with PCRE 8.39 and the built-in patterns on 22,000 ordinary texts
// of 300 to 16,384 bytes: no start position took more than 7,300 steps and
// no call more than 117,000 counted steps, JIT or interpreter. The per-start
// limit stays well above the longest text a filter is given (a 16 KiB body
// piece) scanned once to its end. The budgets were set from the worst
// crafted texts of bench/filters.cpp, which prints the figures: both passes
// together stay under about 10 ms, and the counted budgets are 5 (JIT) and
// 3 (interpreter) times the most an ordinary text took. The JIT ignores the
// recursion limit; in the interpreter the built-in patterns nest at most 6
// deep.
constexpr unsigned long PATTERN_MATCH_LIMIT = 30000;
constexpr unsigned long PATTERN_RECURSION_LIMIT = 1000;
constexpr unsigned long PATTERN_QUICK_STEPS_JIT = 600000;
constexpr unsigned long PATTERN_QUICK_STEPS_INTERPRETED = 250000;
constexpr unsigned long PATTERN_COUNTED_STEPS_JIT = 600000;
constexpr unsigned long PATTERN_COUNTED_STEPS_INTERPRETED = 350000;

struct PatternSteps {
    unsigned long taken;
    unsigned long budget;
};

// Returning a negative value ends the match with that value as its result.
static int pattern_step(pcre_callout_block *block)
{
    PatternSteps *steps = static_cast<PatternSteps *>(block->callout_data);
    return ++steps->taken > steps->budget ? PCRE_ERROR_CALLOUT : 0;
}

static int pattern_has_jit(const pcre *code, const pcre_extra *study)
{
    int jit = 0;
    if (study != nullptr)
        pcre_fullinfo(code, study, PCRE_INFO_JIT, &jit);
    return jit;
}

static int pattern_exec(const pcre *code, const pcre_extra *study, const char *text, int len,
                        unsigned long limit, PatternSteps *steps)
{
    pcre_extra extra = study != nullptr ? *study : pcre_extra{};
    extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION | PCRE_EXTRA_CALLOUT_DATA;
    extra.match_limit = limit;
    extra.match_limit_recursion = PATTERN_RECURSION_LIMIT;
    extra.callout_data = steps;
    pcre_callout = pattern_step;
    return pcre_exec(code, &extra, text, len, 0, 0, nullptr, 0);
}

// PCRE's compilation comes first: its refusal and its message are the
// pattern's. Its JIT is used whenever it takes the pattern; one it cannot
// take keeps the interpreter, with the same limits.
ConfigPattern *pattern_compile(const char *text, const char **error)
{
    int offset;
    pcre *code = pcre_compile(text, PCRE_CASELESS | PCRE_DOTALL, error, &offset, nullptr);
    if (code == nullptr)
        return nullptr;
    pcre *counted =
        pcre_compile(text, PCRE_CASELESS | PCRE_DOTALL | PCRE_AUTO_CALLOUT, error, &offset, nullptr);
    if (counted == nullptr) {
        pcre_free(code);
        return nullptr;
    }
    ConfigPattern *pattern = static_cast<ConfigPattern *>(heap_alloc(sizeof(ConfigPattern)));
    const char *study_error;
    pattern->code = code;
    pattern->study = pcre_study(code, PCRE_STUDY_JIT_COMPILE, &study_error);
    pattern->counted = counted;
    pattern->counted_study = pcre_study(counted, PCRE_STUDY_JIT_COMPILE, &study_error);
    pattern->database = pattern_database(text, code);
    return pattern;
}

ConfigPattern *Getpcompile(const char *pattern)
{
    const char *error;
    return pattern_compile(pattern, &error);
}

void config_pattern_free(ConfigPattern *pattern)
{
    if (pattern == nullptr)
        return;
    hs_free_database(pattern->database);
    pcre_free_study(pattern->counted_study);
    pcre_free(pattern->counted);
    pcre_free_study(pattern->study);
    pcre_free(pattern->code);
    free(pattern);
}

static int pattern_bounded_match(const ConfigPattern *pattern, const char *text, int len)
{
    // A callout the pattern itself holds is not counted in the quick pass.
    PatternSteps steps = {0, ULONG_MAX};
    unsigned long quick = pattern_has_jit(pattern->code, pattern->study) ? PATTERN_QUICK_STEPS_JIT
                                                                         : PATTERN_QUICK_STEPS_INTERPRETED;
    quick = std::min(quick / (static_cast<unsigned long>(len > 0 ? len : 0) + 1), PATTERN_MATCH_LIMIT);
    int rc = pattern_exec(pattern->code, pattern->study, text, len, quick, &steps);
    if (rc == PCRE_ERROR_MATCHLIMIT && quick < PATTERN_MATCH_LIMIT) {
        steps.budget = pattern_has_jit(pattern->counted, pattern->counted_study)
                           ? PATTERN_COUNTED_STEPS_JIT
                           : PATTERN_COUNTED_STEPS_INTERPRETED;
        steps.taken = 0;
        rc = pattern_exec(pattern->counted, pattern->counted_study, text, len, PATTERN_MATCH_LIMIT, &steps);
    }
    // A limit, the step budget or any other failure must not let the text
    // pass the filter.
    return rc == PCRE_ERROR_NOMATCH ? 0 : 1;
}

static int pattern_found(unsigned int, unsigned long long, unsigned long long, unsigned int, void *found)
{
    *static_cast<int *>(found) = 1;
    return 1; // the first match is the verdict: the scan stops there
}

int config_pattern_match(const ConfigPattern *pattern, const char *text, int len)
{
    if (pattern == nullptr)
        return 0;
    if (pattern->database != nullptr && len >= 0) {
        int found = 0;
        hs_error_t rc = pattern_scan(pattern->database, text, static_cast<unsigned int>(len), 0,
                                     pattern_scratch, pattern_found, &found);
        if (rc == HS_SUCCESS || rc == HS_SCAN_TERMINATED)
            return found;
        // A scan that could not run (the scratch space in use elsewhere)
        // leaves the verdict to the bounded match.
    }
    return pattern_bounded_match(pattern, text, len);
}
