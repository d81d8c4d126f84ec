/* The floor that cutoffrun's start-up and waiting are measured against: the
 * least a program of the same design does. The client is started with
 * vfork and exec, the timer with clone(CLONE_VM) on a small stack of its
 * own, one wait decides, the other child is killed and collected. No
 * checks, no record, no trace.
 *   floor -SECONDS [sftpargs]   (at most four) */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char stack[2048] __attribute__((aligned(16)));
static struct timespec wake_up;

static int timer(void *unused) {
    (void)unused;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_up, NULL);
    _exit(0);
}

int main(int argc, char **argv) {
    if (argc < 2) return 1;
    char *args[6] = {"sftp"};
    for (int i = 2; i < argc && i < 6; ++i) args[i - 1] = argv[i];
    pid_t client = vfork();
    if (client == 0) {
        execvp("sftp", args);
        _exit(1);
    }
    clock_gettime(CLOCK_MONOTONIC, &wake_up);
    wake_up.tv_sec += atoi(argv[1] + 1);
    pid_t sleeper = clone(timer, stack + sizeof stack, CLONE_VM | SIGCHLD, NULL);
    int status = 0;
    pid_t first = wait(&status);
    pid_t other = first == client ? sleeper : client;
    kill(other, SIGKILL);
    waitpid(other, NULL, 0);
    return first == client ? WEXITSTATUS(status) : 1;
}
