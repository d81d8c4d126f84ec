#include "timer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "child_setup.h"

run_start mark_run_start() {
    run_start start;
    if (clock_gettime(CLOCK_BOOTTIME, &start.at) == 0) {
        start.clock = CLOCK_BOOTTIME;
        return start;
    }
    clock_gettime(CLOCK_MONOTONIC, &start.at);
    return start;
}

pid_t start_timer(const run_start& start, int seconds) {
    timespec wake_up = start.at;
    wake_up.tv_sec += seconds;
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // It keeps the signals blocked and ignored as it found them: an outside
    // SIGTERM is the supervisor's to take.
    die_with_supervisor(SIGKILL, supervisor);
    // One sleep until a time fixed when the run began; a stop and continue,
    // or a signal, resumes it towards the same time.
    while (clock_nanosleep(start.clock, TIMER_ABSTIME, &wake_up, nullptr) == EINTR) {
    }
    _exit(0);
}
