#include "runtime/currenttime.h"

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
