#include "child_setup.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr int HANDED_BACK[] = {SIGPIPE, SIGINT, SIGQUIT, SIGXFSZ};
constexpr int HANDED_BACK_COUNT = sizeof HANDED_BACK / sizeof HANDED_BACK[0];

struct sigaction caller_dispositions[HANDED_BACK_COUNT];
sigset_t caller_mask;
sigset_t taken;

}  // namespace

void take_supervisor_dispositions() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int i = 0; i < HANDED_BACK_COUNT; ++i) sigaction(HANDED_BACK[i], &ignore, &caller_dispositions[i]);

    sigemptyset(&taken);
    sigaddset(&taken, SIGCHLD);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGHUP);
    sigprocmask(SIG_BLOCK, &taken, &caller_mask);
}

const sigset_t& taken_signals() { return taken; }

void hand_back_caller_signals() {
    for (int i = 0; i < HANDED_BACK_COUNT; ++i) sigaction(HANDED_BACK[i], &caller_dispositions[i], nullptr);
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

void die_with_supervisor(int sig, pid_t supervisor) {
    // Refused only by a sandbox; the getppid check still covers a child
    // whose supervisor is gone already.
    prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(sig), 0UL, 0UL, 0UL);
    if (getppid() != supervisor) _exit(1);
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
