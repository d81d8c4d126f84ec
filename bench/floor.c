/* The floor that cutoffrun's start-up and waiting are measured against: the
 * least a program of the same design does. The client and the timer are
 * forked, each with an address space of its own; the timer sleeps to a
 * deadline on the boot-time clock fixed at start, one wait decides, the
 * other child is killed and collected. Where the caller's cgroup v2
 * directory lets it (root, or a delegated subtree), and FLOOR_CGROUP=1, the
 * client first joins a cgroup made for the run, which is removed at the
 * end, as cutoffrun's run does. No checks, no record, no trace.
 *   floor [ -SECONDS ] [sftpargs]   (at most four; 600 s without a limit) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CGROUP2_MAGIC 0x63677270L

/* The caller's cgroup v2 directory, opened, or -1. */
static int own_cgroup(void) {
    static const char *mounts[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    char text[2048], *line;
    int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0) close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    if ((line = strstr(text, "0::/")) == NULL) return -1;
    line[strcspn(line, "\n")] = '\0';
    for (int i = 0; i < 2; ++i) {
        struct statfs fs;
        int top = open(mounts[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) continue;
        if (fstatfs(top, &fs) != 0 || fs.f_type != CGROUP2_MAGIC) {
            close(top);
            continue;
        }
        int dir = line[4] == '\0' ? top : openat(top, line + 4, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir != top) close(top);
        return dir;
    }
    return -1;
}

int main(int argc, char **argv) {
    int first_arg = 1, seconds = 600;
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9') {
        seconds = atoi(argv[1] + 1);
        first_arg = 2;
    }
    char *args[6] = {"sftp"};
    for (int i = first_arg, n = 1; i < argc && n < 5; ++i, ++n) args[n] = argv[i];
    struct timespec deadline;
    clock_gettime(CLOCK_BOOTTIME, &deadline);
    deadline.tv_sec += seconds;
    /* A caller that left SIGCHLD ignored would have the children reaped
     * unseen and the wait below block until both have gone. Both children
     * inherit the default, which is also what sftp is owed. */
    signal(SIGCHLD, SIG_DFL);
    const char *wanted = getenv("FLOOR_CGROUP");
    int own = wanted != NULL && strcmp(wanted, "1") == 0 ? own_cgroup() : -1, procs = -1;
    char name[32];
    snprintf(name, sizeof name, "floor.%d", (int)getpid());
    if (own >= 0 && mkdirat(own, name, 0755) == 0) {
        int run = openat(own, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        procs = run < 0 ? -1 : openat(run, "cgroup.procs", O_WRONLY | O_CLOEXEC);
        if (run >= 0) close(run);
    }
    pid_t client = fork();
    if (client == 0) {
        if (procs >= 0 && write(procs, "0", 1) != 1) _exit(1);
        execvp("sftp", args);
        _exit(1);
    }
    if (procs >= 0) close(procs);
    pid_t timer = fork();
    if (timer == 0) {
        clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &deadline, NULL);
        _exit(0);
    }
    /* Without this check a failed fork's -1 would reach kill below, and
     * kill(-1, SIGKILL) ends every process the caller may signal. */
    if (client < 0 || timer < 0) return 1;
    int status = 0;
    pid_t first = wait(&status);
    pid_t other = first == client ? timer : client;
    kill(other, SIGKILL);
    waitpid(other, NULL, 0);
    if (own >= 0) unlinkat(own, name, AT_REMOVEDIR);
    if (first != client) return 1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
