// A chain of processes that grows back as it is ended: every node holds
// many descriptors (closing them makes its death take a moment), and the
// node at level DEPTH and every one below it, once the node DEPTH levels
// above it has died, forks one new child that does the same. Ended top down
// one level at a time, it grows back as fast.
//
//   reforking_chain DEPTH DESCRIPTORS
//
// Writes "ready" to standard output once levels 0 to DEPTH run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { MAX_LEVELS = 1 << 16 };

static int depth;
static pid_t ancestors[MAX_LEVELS];  // ancestors[i]: the node at level i above this one

static void wait_for_death(pid_t pid) {
#ifdef SYS_pidfd_open
    const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) {
        struct pollfd watched = {pidfd, POLLIN, 0};
        while (poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        close(pidfd);
        return;
    }
#endif
    while (kill(pid, 0) == 0 || errno == EPERM) {
        const struct timespec step = {0, 1000000};
        nanosleep(&step, NULL);
    }
}

// Builds the chain down to level DEPTH; from there each node, once the one
// DEPTH levels above it has died, forks the next level, once.
_Noreturn static void chain(int ready_fd) {
    int level = 0;
    for (;;) {
        ancestors[level] = getpid();
        if (level < depth && fork() == 0) {
            ++level;
            continue;
        }
        if (level == depth && write(ready_fd, "ready\n", 6) != 6) _exit(1);
        if (ready_fd >= 0) close(ready_fd);
        ready_fd = -1;
        if (level < depth) {
            for (;;) pause();
        }
        wait_for_death(ancestors[level - depth]);
        if (level + 1 == MAX_LEVELS || fork() != 0) {
            for (;;) pause();
        }
        ++level;
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: reforking_chain DEPTH DESCRIPTORS\n");
        return 2;
    }
    depth = atoi(argv[1]);
    const int descriptors = atoi(argv[2]);
    if (depth < 1 || depth >= MAX_LEVELS || descriptors < 0) return 2;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t)descriptors + 64) {
        limit.rlim_cur = limit.rlim_max < (rlim_t)descriptors + 64 ? limit.rlim_max : (rlim_t)descriptors + 64;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int null = open("/dev/null", O_RDONLY);
    for (int i = 1; null >= 0 && i < descriptors; ++i)
        if (dup(null) < 0) break;
    chain(STDOUT_FILENO);
}
