#include "process_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "proc_files.h"

namespace {

// Without a pidfd (no kernel support, or no descriptor left) the process
// is looked at every millisecond.
bool look_until_dead(pid_t pid, deadline until) {
    for (;;) {
        process_stat stat;
        const int read = read_process_stat(pid, 0, stat);
        if (read == -ENOENT || (read == 0 && is_dead_state(stat.state))) return true;
        if (read != 0 && kill(pid, 0) != 0 && errno == ESRCH) return true;
        if (until.passed()) return false;
        timespec step{0, 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

}  // namespace

bool wait_until_dead(pid_t pid, deadline until) {
    // A pidfd turns readable once the whole process has died.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno == ESRCH || look_until_dead(pid, until);
    const bool dead = poll_until(pidfd, POLLIN, until) > 0;
    close(pidfd);
    return dead;
}

long long ms_before_looking_again(long long elapsed_ms, long long cpu_ms, char state, int asleep_limit_ms) {
    if (cpu_ms >= 0 && state == 'R') return RUNNABLE_RECHECK_MS;
    const long long asleep = cpu_ms >= 0 ? elapsed_ms - cpu_ms : elapsed_ms;
    return asleep < asleep_limit_ms ? asleep_limit_ms - asleep : -1;
}

namespace {

// Waits, looking at the process now and then, until `done` says so, or
// the process has slept its fill, or at_the_latest.
template <typename Done>
bool wait_or_stuck(pid_t pid, Done done, int asleep_limit_ms, deadline at_the_latest, long long* asleep_ms) {
    const long long began = monotonic_ms();
    const long long cpu_before = cpu_ms_of(pid);
    deadline look{began + asleep_limit_ms};
    for (;;) {
        const bool dead = done(look.earlier(at_the_latest));
        process_stat stat;
        if (!dead) read_process_stat(pid, 0, stat);
        // A zombie still tells what it ran.
        const long long cpu_now = cpu_ms_of(pid);
        const long long cpu_ms = cpu_before >= 0 && cpu_now >= 0 ? cpu_now - cpu_before : -1;
        const long long now = monotonic_ms();
        if (asleep_ms != nullptr) *asleep_ms = cpu_ms >= 0 ? now - began - cpu_ms : now - began;
        if (dead) return true;
        if (at_the_latest.passed()) return false;
        const long long next = ms_before_looking_again(now - began, cpu_ms, stat.state, asleep_limit_ms);
        if (next < 0) return false;
        look = {now + next};
    }
}

}  // namespace

bool wait_until_dead_or_stuck(pid_t pid, int asleep_limit_ms, deadline at_the_latest, long long* asleep_ms) {
    return wait_or_stuck(
        pid, [pid](deadline until) { return wait_until_dead(pid, until); }, asleep_limit_ms, at_the_latest,
        asleep_ms);
}

bool wait_until_ready_or_stuck(pid_t pid, int ready_fd, int asleep_limit_ms, deadline at_the_latest,
                               long long* asleep_ms) {
    return wait_or_stuck(
        pid, [ready_fd](deadline until) { return poll_until(ready_fd, POLLIN, until) > 0; }, asleep_limit_ms,
        at_the_latest, asleep_ms);
}
