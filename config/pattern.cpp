#include "config/pattern.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "runtime/pool.h"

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

// The JIT is used whenever it takes the pattern; one it cannot take keeps
// the interpreter, with the same limits.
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
    pcre_free_study(pattern->counted_study);
    pcre_free(pattern->counted);
    pcre_free_study(pattern->study);
    pcre_free(pattern->code);
    free(pattern);
}

int config_pattern_match(const ConfigPattern *pattern, const char *text, int len)
{
    if (pattern == nullptr)
        return 0;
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
