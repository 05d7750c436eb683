// A clock that the test sets instead of sleeping. A test program's own
// time() replaces libc's for the whole executable, so the cached clock, the
// socket set's reading and every other caller see the test's second.
// Include in exactly one source file of a test program.
#pragma once

#include <atomic>
#include <ctime>

#include "runtime/currenttime.h"

inline std::atomic<time_t> fake_now{0};

extern "C" time_t time(time_t *out) noexcept
{
    time_t now = fake_now.load();
    if (out != nullptr)
        *out = now;
    return now;
}

// Moves the clock and refreshes the cached clock from it.
inline void set_clock(time_t t)
{
    fake_now = t;
    set_current_time();
}
