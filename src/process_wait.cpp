#include "process_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#if CUTOFFRUN_HAVE_PIDFD
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#endif

#include "proc_files.h"

namespace {

// A child's SIGCHLD may go to another thread, or be taken by another wait
// (a test's, say): a wait for a child looks again this often all the same.
constexpr int CHILD_RECHECK_MS = 250;

}  // namespace

int open_pidfd(pid_t pid) {
#if CUTOFFRUN_HAVE_PIDFD
    const int fd = pidfd_open(pid, 0);
    if (fd < 0 && errno == EPERM) errno = ENOSYS;
    return fd;
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool kill_through(int pidfd, pid_t pid) {
#if CUTOFFRUN_HAVE_PIDFD
    if (pidfd >= 0) {
        if (pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) == 0) return true;
        if (errno != ENOSYS && errno != EPERM) return false;
    }
#else
    (void)pidfd;
#endif
    return kill(pid, SIGKILL) == 0;
}

bool child_has_died(pid_t pid) {
    siginfo_t info{};
    int got;
    do {
        got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got != 0 && errno == EINTR);
    return got != 0 || info.si_pid == pid;
}

void wait_for_sigchld(deadline until, int most_ms) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &chld, &before);
    const long long left = until.left_ms() < most_ms ? until.left_ms() : most_ms;
    const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    sigtimedwait(&chld, nullptr, &wait);
    if (sigismember(&before, SIGCHLD) != 1) sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool wait_for_child(pid_t pid, deadline until) {
    for (;;) {
        if (child_has_died(pid)) return true;
        if (until.passed()) return false;
        wait_for_sigchld(until, CHILD_RECHECK_MS);
    }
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
        pid, [pid](deadline until) { return wait_for_child(pid, until); }, asleep_limit_ms, at_the_latest,
        asleep_ms);
}

bool wait_until_ready_or_stuck(pid_t pid, int ready_fd, int asleep_limit_ms, deadline at_the_latest,
                               long long* asleep_ms) {
    return wait_or_stuck(
        pid, [ready_fd](deadline until) { return poll_until(ready_fd, POLLIN, until) > 0; }, asleep_limit_ms,
        at_the_latest, asleep_ms);
}
