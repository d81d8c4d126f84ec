#include "child_setup.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "raw_syscall.h"

namespace {

constexpr int HANDED_BACK[] = {SIGPIPE, SIGINT, SIGQUIT, SIGXFSZ};
constexpr int HANDED_BACK_COUNT = sizeof HANDED_BACK / sizeof HANDED_BACK[0];

// The kernel's own form of a disposition, as rt_sigaction reads and writes
// it: handed back to a child exactly as it was read.
struct kernel_sigaction {
    long words[4];
};
constexpr long KERNEL_SIGSET_SIZE = 8;

kernel_sigaction caller_dispositions[HANDED_BACK_COUNT];
unsigned long caller_mask;
sigset_t taken;

}  // namespace

void take_supervisor_dispositions() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // After exec a disposition is either default or ignored, whose kernel
    // form is the handler alone.
    for (int i = 0; i < HANDED_BACK_COUNT; ++i) {
        struct sigaction caller = {};
        sigaction(HANDED_BACK[i], &ignore, &caller);
        caller_dispositions[i].words[0] = reinterpret_cast<long>(caller.sa_handler);
    }

    sigemptyset(&taken);
    sigaddset(&taken, SIGCHLD);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGHUP);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &taken, &mask);
    // The kernel's mask is the first word of the C library's (signals 1 to
    // 64, little-endian on the machines raw_syscall is written for).
    std::memcpy(&caller_mask, &mask, sizeof caller_mask);
}

const sigset_t& taken_signals() { return taken; }

[[gnu::no_sanitize_address]] void hand_back_caller_signals() {
    for (int i = 0; i < HANDED_BACK_COUNT; ++i)
        raw_syscall(SYS_rt_sigaction, HANDED_BACK[i], reinterpret_cast<long>(&caller_dispositions[i]), 0,
                    KERNEL_SIGSET_SIZE);
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&caller_mask), 0, KERNEL_SIGSET_SIZE);
}

// The timer runs this in a child that shares the supervisor's memory on a
// stack of its own, where a sanitizer's interceptors must not run.
[[gnu::no_sanitize_address]] void die_with_supervisor(int sig, pid_t supervisor) {
    raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, sig);
    if (raw_syscall(SYS_getppid) != supervisor) raw_syscall(SYS_exit_group, 1);
}

int pending_end_signal() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    if (sigismember(&pending, SIGTERM) == 1) return SIGTERM;
    if (sigismember(&pending, SIGHUP) == 1) return SIGHUP;
    return 0;
}

void die_of_signal(int sig) {
    if (getpid() != 1) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        raise(sig);  // pending while blocked; delivered as it is unblocked
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
    }
    std::exit(128 + sig);
}
