#include "runtime/currenttime.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

static int currenttime;

int set_current_time()
{
    currenttime = static_cast<int>(time(nullptr));
    return currenttime;
}

int get_current_time()
{
    return currenttime;
}

// time() reads the coarse clock's seconds, so the part of the second comes
// from that clock too, read first: a tick between the two readings makes
// the wait end early, never late.
int ms_until(int second)
{
    timespec coarse;
    clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    int64_t now = time(nullptr);
    int64_t ms = (second - now) * 1000 - coarse.tv_nsec / 1000000;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

int earliest_wait(int a, int b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return std::min(a, b);
}
