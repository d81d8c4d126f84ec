// Starting the client (sftp) and the timer as children of the supervisor.
#pragma once

#include "settings.h"

// A reader of stdout or stderr that has gone away must not end the
// supervisor (after the incident record, before the kill, it would leave
// the client running) nor the timer (which would count as a timeout): both
// get EPIPE instead. The client gets the caller's disposition back before
// it execs sftp. Called before anything is written.
void ignore_broken_pipes();

// Fills argv with "sftp", the client arguments in order and a null pointer.
// Returns the number of entries used, the null pointer included.
int build_client_argv(const run_settings& settings,
                      const char* argv[CLIENT_ARGV_SIZE]);

// Creates the client, then the timer. Returns in the supervisor only; a
// failed creation ends the process with status 1.
supervised_children start_children(const run_settings& settings);
