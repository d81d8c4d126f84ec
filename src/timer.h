// The timer: the child that sleeps until the limit and then ends, which
// is how the supervisor learns that the limit has come.
#pragma once

#include <sys/types.h>
#include <time.h>

// When the run began, on the clock the timer sleeps on: CLOCK_BOOTTIME,
// so that time the machine spends suspended counts towards the limit, as
// it does for a clock on the wall; CLOCK_MONOTONIC on a kernel without it.
struct run_start {
    clockid_t clock = CLOCK_MONOTONIC;
    timespec at{};
};
run_start mark_run_start();

// Forks the timer, due `seconds` after `start`, and notes it as the
// supervisor's own. It ends with status 0 at that time, or dies with the
// supervisor. Returns its pid, or -1 with errno set.
pid_t start_timer(const run_start& start, int seconds);
