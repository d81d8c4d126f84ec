#include "child_setup.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int HANDED_BACK[] = {SIGPIPE, SIGINT, SIGQUIT, SIGXFSZ};

struct sigaction caller_dispositions[sizeof HANDED_BACK / sizeof HANDED_BACK[0]];

}  // namespace

void take_supervisor_dispositions() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < sizeof HANDED_BACK / sizeof HANDED_BACK[0]; ++i)
        sigaction(HANDED_BACK[i], &ignore, &caller_dispositions[i]);
}

void restore_caller_dispositions() {
    for (size_t i = 0; i < sizeof HANDED_BACK / sizeof HANDED_BACK[0]; ++i)
        sigaction(HANDED_BACK[i], &caller_dispositions[i], nullptr);
}

// Raw system calls: the timer runs this in a child that shares the
// supervisor's memory on a stack of its own, where a sanitizer's
// interceptors must not run.
[[gnu::no_sanitize_address]] void die_with_supervisor(int sig, pid_t supervisor) {
    syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(sig), 0UL, 0UL, 0UL);
    if (syscall(SYS_getppid) != supervisor) syscall(SYS_exit_group, 1);
}
