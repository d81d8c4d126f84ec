// Starting the client (sftp) and the timer as children of the supervisor.
#pragma once

#include "settings.h"

// Fills argv with "sftp", the client arguments in order and a null pointer.
// Returns the number of entries used, the null pointer included.
int build_client_argv(const run_settings& settings,
                      const char* argv[CLIENT_ARGV_SIZE]);

// Creates the client, then the timer. Returns in the supervisor only; a
// failed creation ends the process with status 1.
supervised_children start_children(const run_settings& settings);
