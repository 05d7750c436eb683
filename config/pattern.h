// The compiled filter patterns and the one bounded match that every filter
// runs them through.
#pragma once

#include <pcre.h>

// A compiled filter pattern, twice: as given, and with a callout before each
// item so that a costly match can be counted step by step. Each has its
// study data, which holds the JIT's machine code when the JIT took it (null
// when studying found nothing to keep; the interpreter then runs it).
struct ConfigPattern {
    pcre *code;
    pcre_extra *study;
    pcre *counted;
    pcre_extra *counted_study;
};

// Null when the text does not compile.
ConfigPattern *Getpcompile(const char *pattern);
// The same, with PCRE's message in *error when the text does not compile.
ConfigPattern *pattern_compile(const char *text, const char **error);
void config_pattern_free(ConfigPattern *pattern);

// Every filter matches through this one helper: bounded matching, where a
// limit or any other PCRE failure counts as a match. A null pattern matches
// nothing. Returns 1 for a match, 0 for none.
int config_pattern_match(const ConfigPattern *pattern, const char *text, int len);
