// The cached clock: one reading of the system time in whole seconds, taken by
// the main loop once per pass so every reader in a pass sees the same second.
// Main thread only; no lock.
#pragma once

int set_current_time();
int get_current_time();
