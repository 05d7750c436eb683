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

}  // namespace
