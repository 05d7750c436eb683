#include "runtime/currenttime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(CurrentTime, ZeroUntilSetThenStandsStill)
{
    EXPECT_EQ(get_current_time(), 0);
    time_t before = time(nullptr);
    int now = set_current_time();
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(get_current_time(), now);
}

// Waits end on a second of the system clock; the part of the current second
// that has passed counts off the first.
TEST(CurrentTime, WaitsUntilASecond)
{
    struct Case { int ahead; int least, most; };
    const Case cases[] = {{-5, 0, 0}, {0, 0, 0}, {1, 0, 1000}, {3, 2000, 3000}};
    for (const Case &c : cases) {
        int wait = ms_until(static_cast<int>(time(nullptr)) + c.ahead);
        EXPECT_GE(wait, c.least) << c.ahead << " s ahead";
        EXPECT_LE(wait, c.most) << c.ahead << " s ahead";
    }
    EXPECT_EQ(earliest_wait(-1, 30), 30);
    EXPECT_EQ(earliest_wait(20, -1), 20);
    EXPECT_EQ(earliest_wait(20, 30), 20);
    EXPECT_EQ(earliest_wait(-1, -1), -1) << "no limit from either";
}

}  // namespace
