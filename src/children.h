// Starting the client (sftp) and the timer as children of the supervisor.
#pragma once

#include <sys/types.h>

#include "settings.h"
#include "spawn.h"
#include "timer.h"

inline constexpr const char* CLIENT_PROGRAM = "sftp";

// Argument vector of the client: "sftp", up to MAX_CLIENT_ARGS arguments
// and the terminating null pointer.
inline constexpr int CLIENT_ARGV_SIZE = MAX_CLIENT_ARGS + 2;
static_assert(CLIENT_ARGV_SIZE <= CHILD_ARGV_SIZE);

struct supervised_children {
    pid_t client_pid = -1;
    pid_t timer_pid = -1;
};

// Fills argv with "sftp", the client arguments in order and a null pointer.
// Returns the number of entries used, the null pointer included.
int build_client_argv(const run_settings& settings,
                      const char* argv[CLIENT_ARGV_SIZE]);

// Makes the supervisor a child subreaper, then creates the client and the
// timer, and with the trace on writes the settings and the lines that say
// which is which (the supervisor writes them, once both exist: neither
// child writes, and no write can move the limit or hold up the client).
// Returns in the supervisor only; a failed creation ends the process with
// status 1 (after ending the client's processes when it was the timer that
// failed).
supervised_children start_children(const run_settings& settings, const run_start& start);

// True while the client has not yet exec'd sftp: it is still looking the
// program up on PATH, or loading it. Asks the kernel only, at once.
bool client_in_exec();

// Once the client has ended: says "execlp failed for sftp" when it ended
// because no sftp could be started.
void say_why_the_client_ended();

// Start times count clock ticks (1/100 s on Linux), so a process forked in
// the same tick as the client cannot be told from it by its start time.
// When this process already has children, waits until the next tick
// begins, so that what they have started so far starts before the client
// in every count, and what the client starts never before it. The wait is
// one tick at most; with no children there is nothing to set apart and it
// returns at once, after one system call.
void set_apart_earlier_children();

