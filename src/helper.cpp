#include "helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "child_setup.h"
#include "process_wait.h"

void close_all_descriptors(int keep_a, int keep_b) {
    if (keep_a > keep_b) {
        const int higher = keep_a;
        keep_a = keep_b;
        keep_b = higher;
    }
#if CUTOFFRUN_HAVE_CLOSE_RANGE
    // Between the kept ones, from low to high: [0, a), (a, b), (b, ~0].
    bool ranges_closed = true;
    unsigned from = 0;
    for (int keep : {keep_a, keep_b}) {
        if (keep < 0) continue;
        if (static_cast<unsigned>(keep) > from)
            ranges_closed = ranges_closed && close_range(from, static_cast<unsigned>(keep) - 1, 0) == 0;
        from = static_cast<unsigned>(keep) + 1;
    }
    if (ranges_closed && close_range(from, ~0U, 0) == 0) return;
#endif
    // No close_range (an older kernel or C library, or a sandbox that
    // refuses it): one by one.
    rlimit limit{};
    const long open_max = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? static_cast<long>(limit.rlim_cur)
                              : 65536;
    for (long fd = 0; fd < open_max; ++fd)
        if (fd != keep_a && fd != keep_b) close(static_cast<int>(fd));
}

namespace {

// In a helper: where it says its work is done; -1 once it has.
int done_fd = -1;

}  // namespace

void tell_work_done(int result) {
    if (done_fd < 0) return;
    prctl(PR_SET_PDEATHSIG, 0UL, 0UL, 0UL, 0UL);
    const unsigned char byte = static_cast<unsigned char>(result);
    while (write(done_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(done_fd);
    done_fd = -1;
}

helper start_helper(int (*work)(void*), void* arg, int keep_fd, bool keep_cwd) {
    helper started;
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) return started;
    const pid_t supervisor = getpid();
    started.pid = fork();
    if (started.pid == 0) {
        die_with_supervisor(SIGKILL, supervisor);
        close_all_descriptors(keep_fd, done[1]);
        done_fd = done[1];
        const int result = keep_cwd || chdir("/") == 0 ? work(arg) : 1;
        tell_work_done(result);
        _exit(result);
    }
    close(done[1]);
    if (started.pid < 0) {
        close(done[0]);
        return started;
    }
    started.done_fd = done[0];
    return started;
}

bool await_helper(helper& started, int asleep_limit_ms, deadline at_the_latest, int& status, long long* asleep_ms,
                  bool left_to_finish) {
    unsigned char result = 0;
    const bool done =
        wait_until_ready_or_stuck(started.pid, started.done_fd, asleep_limit_ms, at_the_latest, asleep_ms) &&
        read(started.done_fd, &result, 1) == 1;
    close(started.done_fd);
    started.done_fd = -1;
    if (done) {
        status = result;
        return true;
    }
    // Stuck in the kernel, starved past the bound, or dead before its work
    // was done: it dies when it can.
    if (!left_to_finish) kill(started.pid, SIGKILL);
    return false;
}
