#include "timer.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "child_setup.h"
#include "raw_syscall.h"

namespace {

// Runs beside the supervisor in its memory, on area.stack. The sanitizers
// know nothing of this stack, so the function is left uninstrumented, and
// it makes raw system calls only, which leave the supervisor's errno
// alone. It keeps the signals blocked and ignored as it found them: an
// outside SIGTERM is the supervisor's to take.
[[gnu::no_sanitize_address]] int run_timer(void* arg) {
    const timer_area& area = *static_cast<const timer_area*>(arg);
    die_with_supervisor(SIGKILL, area.supervisor);
    // One sleep until a time fixed when the run began; a stop and continue
    // resumes it, nothing else cuts it short.
    raw_syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, reinterpret_cast<long>(&area.wake_up), 0);
    raw_syscall(SYS_exit_group, 0);
    return 0;
}

}  // namespace

pid_t start_timer(timer_area& area, const timespec& run_start, int seconds) {
    area.wake_up = run_start;
    area.wake_up.tv_sec += seconds;
    area.supervisor = getpid();
    // It gets a copy of the descriptor table and of the signal
    // dispositions, not the supervisor's own.
    return clone(run_timer, area.stack + sizeof area.stack, CLONE_VM | SIGCHLD, &area);
}
