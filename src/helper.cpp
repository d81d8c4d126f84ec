#include "helper.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_setup.h"
#include "process_wait.h"

void close_all_descriptors() {
    if (close_range(0, ~0U, 0) == 0) return;
    rlimit limit{};
    const long open_max = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? static_cast<long>(limit.rlim_cur)
                              : 65536;
    for (long fd = 0; fd < open_max; ++fd) close(static_cast<int>(fd));
}

pid_t start_helper(int (*work)(void*), void* arg) {
    const pid_t supervisor = getpid();
    const pid_t helper = fork();
    if (helper != 0) return helper;
    die_with_supervisor(SIGKILL, supervisor);
    close_all_descriptors();
    _exit(work(arg));
}

bool await_helper(pid_t helper, int asleep_limit_ms, deadline at_the_latest, int& status) {
    if (wait_until_dead_or_stuck(helper, asleep_limit_ms, at_the_latest) && waitpid(helper, &status, 0) == helper)
        return true;
    // Stuck in the kernel or starved past the bound: it dies when it can,
    // and is collected with the other children.
    kill(helper, SIGKILL);
    return false;
}
