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
