/* The floor that cutoffrun's start-up and waiting are measured against: the
 * least a program of the same design does. The client and the timer are
 * forked, each with an address space of its own; the timer sleeps to a
 * deadline on the boot-time clock fixed at start, one wait decides, the
 * other child is killed and collected. No checks, no record, no trace.
 *   floor [ -SECONDS ] [sftpargs]   (at most four; 600 s without a limit) */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
    pid_t client = fork();
    if (client == 0) {
        execvp("sftp", args);
        _exit(1);
    }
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
    if (first != client) return 1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
