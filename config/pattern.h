// The compiled filter patterns and the one match that every filter runs
// them through.
#pragma once

#include <hs.h>
#include <pcre.h>

// A compiled filter pattern. PCRE's compilation, twice: as given, and with a
// callout before each item so that a costly match can be counted step by
// step; each has its study data, which holds the JIT's machine code when the
// JIT took it (null when studying found nothing to keep; the interpreter then
// runs it). And Vectorscan's compilation of the same text, which matches in
// one pass over the text whatever the text holds; null when Vectorscan does
// not take the pattern, which then keeps the bounded PCRE match.
struct ConfigPattern {
    pcre *code;
    pcre_extra *study;
    pcre *counted;
    pcre_extra *counted_study;
    hs_database_t *database;
};

// Null when the text does not compile.
ConfigPattern *Getpcompile(const char *pattern);
// The same, with PCRE's message in *error when the text does not compile.
ConfigPattern *pattern_compile(const char *text, const char **error);
void config_pattern_free(ConfigPattern *pattern);

// Every filter matches through this one helper. With a Vectorscan database
// the verdict is the pattern's own: whether the text holds any match. Without
// one the PCRE match is bounded, and a limit or any other PCRE failure counts
// as a match. A null pattern matches nothing. Returns 1 for a match, 0 for
// none. Main thread only: all databases share one scratch space.
int config_pattern_match(const ConfigPattern *pattern, const char *text, int len);
