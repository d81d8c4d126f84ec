#include "child_setup.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ascii.h"
#include "proc_files.h"

namespace {

sigset_t caller_mask;
rlimit caller_descriptors{};
bool descriptors_raised = false;
sigset_t taken;

// True when `pid` descends from this process, as far as /proc tells.
bool descends_from_self(pid_t pid) {
    const pid_t self = getpid();
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        process_stat stat;
        if (read_process_stat(pid, stat) != 0) return false;
        if (stat.parent == self) return true;
        pid = stat.parent;
    }
    return false;
}

// A signal whose default ends the process and that only another process
// sends (not SIGKILL, SIGPIPE, SIGXFSZ or the supervisor's own faults).
bool ending_signal(int sig) {
    constexpr int ENDING[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                              SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGABRT,
#ifdef SIGSTKFLT
                              SIGSTKFLT,
#endif
    };
    for (int ending : ENDING)
        if (sig == ending) return true;
    return sig >= SIGRTMIN && sig <= SIGRTMAX;
}

// Calls `act(listing, fd, name)` for each descriptor /proc/self/fd lists
// but the listing's own, a batch of entries at a time (closing one already
// listed does not disturb the listing); false without /proc.
template <typename Act>
bool for_each_open_descriptor(Act act) {
    const int fds = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;
    alignas(8) char entries[4096];
    for (long got; (got = read_entries(fds, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            const char* name = entry_name(entries, at);
            const int fd = std::atoi(name);
            if (is_digit(name[0]) && fd != fds) act(fds, fd, name);
        }
    }
    close(fds);
    return true;
}

}  // namespace

void take_supervisor_dispositions() {
    signal(SIGCHLD, SIG_DFL);
    sigemptyset(&taken);
    sigaddset(&taken, SIGCHLD);
    for (int sig = 1; sig < NSIG; ++sig)
        if (ending_signal(sig)) sigaddset(&taken, sig);
    sigset_t blocked = taken;
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &blocked, &caller_mask);

    if (getrlimit(RLIMIT_NOFILE, &caller_descriptors) == 0 && caller_descriptors.rlim_cur < caller_descriptors.rlim_max) {
        rlimit wide = caller_descriptors;
        wide.rlim_cur = wide.rlim_max;
        descriptors_raised = setrlimit(RLIMIT_NOFILE, &wide) == 0;
    }
}

const sigset_t& taken_signals() { return taken; }

bool ends_the_run(const siginfo_t& info) {
    // The supervisor only blocks an ending signal: its disposition is the caller's.
    struct sigaction caller = {};
    if (!ending_signal(info.si_signo) || (sigaction(info.si_signo, nullptr, &caller) == 0 && caller.sa_handler == SIG_IGN))
        return false;
    if (info.si_signo != SIGINT && info.si_signo != SIGQUIT) return true;
    return info.si_code != SI_KERNEL && (info.si_code != SI_USER || !descends_from_self(info.si_pid));
}

void hand_back_caller_state() {
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    if (descriptors_raised) setrlimit(RLIMIT_NOFILE, &caller_descriptors);
}

void close_other_descriptors(int keep_a, int keep_b) {
#if CUTOFFRUN_HAVE_CLOSE_RANGE
    // The ranges around the kept ones, in order.
    bool closed = true;
    unsigned from = 0;
    for (int keep : {keep_a < keep_b ? keep_a : keep_b, keep_a < keep_b ? keep_b : keep_a}) {
        if (keep < 0) continue;
        if (static_cast<unsigned>(keep) > from) closed = closed && close_range(from, static_cast<unsigned>(keep) - 1, 0) == 0;
        from = static_cast<unsigned>(keep) + 1;
    }
    if (closed && close_range(from, ~0U, 0) == 0) return;
#endif
    // Without close_range (an older kernel or C library, a sandbox refusing it).
    if (for_each_open_descriptor([&](int, int fd, const char*) {
            if (fd != keep_a && fd != keep_b) close(fd);
        }))
        return;
    // Nor /proc: every number up to the caller's limit, handed back already.
    rlimit limit{};
    const long most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<long>(limit.rlim_cur) : 65536;
    for (long fd = 0; fd < most; ++fd)
        if (fd != keep_a && fd != keep_b) close(static_cast<int>(fd));
}

void close_pipes_and_sockets(std::initializer_list<int> keep) {
    // One at or above the hard limit is not the process's own: a checker's
    // or an emulator's (valgrind keeps its pipes there).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    for_each_open_descriptor([&](int fds, int fd, const char* name) {
        if (std::find(keep.begin(), keep.end(), fd) != keep.end() ||
            (limit.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(fd) >= limit.rlim_max))
            return;
        // The link's text is the kernel's own, read without the file system.
        char link[16] = {};
        if (readlinkat(fds, name, link, sizeof link - 1) > 0 &&
            (std::strncmp(link, "pipe:", 5) == 0 || std::strncmp(link, "socket:", 7) == 0))
            close(fd);
    });
}

void die_with_supervisor(int sig, pid_t supervisor) {
    // Refused only by a sandbox; the getppid check still ends a child orphaned already.
    prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(sig), 0UL, 0UL, 0UL);
    if (getppid() != supervisor) _exit(1);
}

int pending_end_signal() {
    sigset_t ending = taken;
    sigdelset(&ending, SIGCHLD);
    const timespec now{0, 0};
    for (;;) {
        siginfo_t info{};
        const int sig = sigtimedwait(&ending, &info, &now);
        if (sig <= 0) return 0;
        if (ends_the_run(info)) return sig;
    }
}

void die_of_signal(int sig) {
    if (getpid() != 1) {
        // The caller is to see the signal, not a core file of ours.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
        signal(sig, SIG_DFL);
        raise(sig);  // pending while blocked; delivered as it is unblocked
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
    }
    std::exit(128 + sig);
}
