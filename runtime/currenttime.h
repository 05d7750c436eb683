// The cached clock: one reading of the system time in whole seconds, taken by
// the main loop once per pass so every reader in a pass sees the same second.
// Main thread only; no lock.
#pragma once

int set_current_time();
int get_current_time();

// Waits of the event loop, in milliseconds; a wait below 0 is no limit.
// ms_until: from now until the system clock reaches the given second, 0 once
// it has. earliest_wait: the shorter of two waits.
int ms_until(int second);
int earliest_wait(int a, int b);
