// The timer: the child that sleeps until the limit and then ends, which
// is how the supervisor learns that the limit has come.
//
// It is a clone that shares the supervisor's memory (creating it copies
// no page tables) and runs on a small stack of its own, in a timer_area
// that the supervisor keeps beside the client's child_area, so that a
// waiting run touches as few pages as it can.
#pragma once

#include <sys/types.h>
#include <time.h>

// The timer makes four system calls, one of them a sleep; no handler
// ever runs there.
inline constexpr int TIMER_STACK_SIZE = 1024;

// What the timer reads, set before it is created and never changed after,
// and the stack it runs on.
struct timer_area {
    timespec wake_up{};  // on CLOCK_MONOTONIC
    pid_t supervisor = 0;
    alignas(16) char stack[TIMER_STACK_SIZE] = {};
};

// Creates the timer, due `seconds` after `run_start` (CLOCK_MONOTONIC).
// It ends with status 0 at that time, or dies with the supervisor, and
// exits with SIGCHLD so that waiting reports it like any child. Returns
// its pid, or -1 with errno set.
pid_t start_timer(timer_area& area, const timespec& run_start, int seconds);
