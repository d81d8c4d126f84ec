// The floor of a cut-off's record: the commands cutoffrun runs for it
// (src/incident_log.h), alone and as the program runs them. After an
// idle wait, each goes through /bin/sh in turn, in / and in a process group
// of its own, with PWD=/ and its standard output a pipe that is read to its
// end, and is waited for. The idle wait ends at a deadline fixed at start,
// as the program's limit does. A client given on the command line is
// started first, in a group of its own, and left waiting beside them, as
// the supervised client is, so that ps lists as many processes as at a
// cut-off; its group is killed afterwards. As the program's do, the
// children die with it. Prints the seconds the three commands took, from
// the first fork to the last wait; their output is read and dropped.
//   record-alone IDLE_SECONDS [CLIENT [ARGS...]]
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "incident_log.h"

extern char** environ;

namespace {

inline constexpr int MAX_ENVIRONMENT = 4096;

double seconds_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "record-alone: %s: %s\n", what, strerror(errno));
    exit(1);
}

// The caller's environment with PWD naming /, where the shells run.
char** shell_environment() {
    static char* copy[MAX_ENVIRONMENT];
    static char pwd[] = "PWD=/";
    int n = 0;
    for (char** entry = environ; *entry != nullptr && n < MAX_ENVIRONMENT - 1; ++entry)
        copy[n++] = strncmp(*entry, "PWD=", 4) == 0 ? pwd : *entry;
    copy[n] = nullptr;
    return copy;
}

void run_command(const char* command, char** environment) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) fail("pipe2");
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
        setpgid(0, 0);
        if (dup2(output[1], STDOUT_FILENO) == STDOUT_FILENO && chdir("/") == 0)
            execle("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr), environment);
        _exit(127);
    }
    if (pid < 0) fail("fork");
    setpgid(pid, pid);
    close(output[1]);
    char drained[65536];
    for (;;) {
        const ssize_t got = read(output[0], drained, sizeof drained);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        break;
    }
    close(output[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: record-alone IDLE_SECONDS [CLIENT [ARGS...]]\n", stderr);
        return 2;
    }
    const long long idle_ns = static_cast<long long>(atof(argv[1]) * 1e9);
    timespec idle_end;
    clock_gettime(CLOCK_MONOTONIC, &idle_end);
    idle_end.tv_sec += static_cast<time_t>((idle_end.tv_nsec + idle_ns) / 1000000000);
    idle_end.tv_nsec = static_cast<long>((idle_end.tv_nsec + idle_ns) % 1000000000);
    pid_t client = -1;
    if (argc > 2) {
        client = fork();
        if (client == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
            setpgid(0, 0);
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        if (client < 0) fail("fork");
        setpgid(client, client);
    }
    char** environment = shell_environment();
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &idle_end, nullptr) == EINTR) {
    }
    const double began = seconds_now();
    for (const char* command : INCIDENT_COMMANDS) run_command(command, environment);
    const double took = seconds_now() - began;
    if (client > 0) {
        kill(-client, SIGKILL);
        waitpid(client, nullptr, 0);
    }
    printf("%.6f\n", took);
    return 0;
}
