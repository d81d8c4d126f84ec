// Starting the client (sftp) and the timer. What it guarantees: the limit and the client's end
// reach the supervisor through its one wait, in the order they came, and the limit comes with a
// process holding none of the caller's descriptors, to leave the recorder (recorder.h); nothing
// standard does, as alarm or a timerfd reports beside the wait and brings no such process.
#pragma once

#include <sys/types.h>
#include <time.h>

#include "cmdline.h"
#include "run_cgroup.h"
#include "spawn.h"

inline constexpr const char* CLIENT_PROGRAM = "sftp";

// "sftp", up to MAX_CLIENT_ARGS arguments and the null pointer.
inline constexpr int CLIENT_ARGV_SIZE = MAX_CLIENT_ARGS + 2;
static_assert(CLIENT_ARGV_SIZE <= CHILD_ARGV_SIZE);

struct supervised_children {
    pid_t client_pid = -1;
    pid_t timer_pid = -1;
    int recorder_link = -1;  // the supervisor's end (recorder.h), -1 without one
    run_cgroup cgroup;       // the client's, where the kernel gives one
};

// When the run began, on the timer's clock: CLOCK_BOOTTIME, so that time
// suspended counts; CLOCK_MONOTONIC on a kernel without it.
struct run_start {
    clockid_t clock = CLOCK_MONOTONIC;
    timespec at{};
};
run_start mark_run_start();

// Milliseconds from now until `seconds` after `start`, on its clock,
// rounded up; 0 once that time has come.
long long ms_until_limit(const run_start& start, int seconds);

// Fills argv; returns the number of entries, the null pointer included.
int build_client_argv(const run_settings& settings, const char* argv[CLIENT_ARGV_SIZE]);

// Makes the supervisor a child subreaper, creates the client and the
// timer, then writes the trace report (once both exist: no write can move
// the limit). A failed creation ends the process with status 1.
supervised_children start_children(const run_settings& settings, const run_start& start);

// True while the client has not yet exec'd sftp (still searching PATH or loading it).
bool client_in_exec();

// Once the client has ended: "execlp failed for sftp" when it could not.
void say_why_the_client_ended();

// Only a start time in /proc, in clock ticks, tells an earlier child of this
// process from the run's: with any, it waits for the next tick, so that all
// started so far is dated before the client.
void set_apart_earlier_children();
