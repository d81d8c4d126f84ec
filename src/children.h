// Starting the client (sftp) and the timer as children of the supervisor.
#pragma once

#include "settings.h"

// The timer's own stack. It makes a handful of system calls and sleeps,
// using less than 100 bytes of it (measured); no handler ever runs there.
inline constexpr int TIMER_STACK_SIZE = 2048;

// Fills argv with "sftp", the client arguments in order and a null pointer.
// Returns the number of entries used, the null pointer included.
int build_client_argv(const run_settings& settings,
                      const char* argv[CLIENT_ARGV_SIZE]);

// Creates the client, then the timer. Returns in the supervisor only; a
// failed creation ends the process with status 1 (after ending the
// client's tree when it was the timer that failed).
supervised_children start_children(const run_settings& settings);
