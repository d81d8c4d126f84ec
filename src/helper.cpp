#include "helper.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_setup.h"
#include "process_wait.h"

void close_all_descriptors(int keep_fd) {
    const unsigned keep = static_cast<unsigned>(keep_fd);
    if (keep_fd < 0 ? close_range(0, ~0U, 0) == 0
                    : (keep_fd == 0 || close_range(0, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0)
        return;
    rlimit limit{};
    const long open_max = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? static_cast<long>(limit.rlim_cur)
                              : 65536;
    for (long fd = 0; fd < open_max; ++fd)
        if (fd != keep_fd) close(static_cast<int>(fd));
}

pid_t start_helper(int (*work)(void*), void* arg, int keep_fd) {
    const pid_t supervisor = getpid();
    const pid_t helper = fork();
    if (helper != 0) return helper;
    die_with_supervisor(SIGKILL, supervisor);
    close_all_descriptors(keep_fd);
    _exit(work(arg));
}

bool await_helper(pid_t helper, int asleep_limit_ms, deadline at_the_latest, int& status, long long* asleep_ms) {
    if (wait_until_dead_or_stuck(helper, asleep_limit_ms, at_the_latest, asleep_ms) &&
        waitpid(helper, &status, 0) == helper)
        return true;
    // Stuck in the kernel or starved past the bound: it dies when it can,
    // and is collected with the other children.
    kill(helper, SIGKILL);
    return false;
}
