#include "timer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_setup.h"
#include "own_processes.h"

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
    if (pid > 0) {
        setpgid(pid, pid);
        if (!note_own_process(pid, own_kind::timer)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            errno = EAGAIN;
            return -1;
        }
    }
    if (pid != 0) return pid;
    // In a process group of its own, so that what is sent to the run's
    // group (the terminal's keys, a `timeout` that signals the whole group)
    // reaches the supervisor alone, which decides what it means; a signal
    // sent to the timer itself ends it as the caller would have it, and so
    // ends the limit.
    hand_back_caller_state();
    setpgid(0, 0);
    die_with_supervisor(SIGKILL, supervisor);
    // One sleep until a time fixed when the run began; a stop and continue,
    // or a signal, resumes it towards the same time.
    while (clock_nanosleep(start.clock, TIMER_ABSTIME, &wake_up, nullptr) == EINTR) {
    }
    _exit(0);
}
