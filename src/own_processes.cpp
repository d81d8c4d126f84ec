#include "own_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "bounds.h"
#include "child_setup.h"
#include "process_wait.h"
#include "spawn.h"

namespace {

// More than a run ever has at once: the timer, a writer per stream that a
// batch was given up on and the appender, a record shell at a time, a
// lookup per PATH entry that did not answer.
constexpr int MOST_OWN_PROCESSES = 32;

struct own_process {
    pid_t pid;
    own_kind kind;
};
own_process noted[MOST_OWN_PROCESSES];
int noted_count = 0;

}  // namespace

bool note_own_process(pid_t pid, own_kind kind) {
    if (noted_count == MOST_OWN_PROCESSES) return false;
    noted[noted_count++] = {pid, kind};
    return true;
}

void forget_own_process(pid_t pid) {
    for (int i = 0; i < noted_count; ++i) {
        if (noted[i].pid != pid) continue;
        noted[i] = noted[--noted_count];
        return;
    }
}

bool is_own_process(pid_t pid, pid_t group) {
    for (int i = 0; i < noted_count; ++i)
        if (noted[i].pid == pid || (noted[i].kind == own_kind::record_shell && noted[i].pid == group)) return true;
    return false;
}

own_child start_own_process(own_kind kind, void (*body)(const void*, int), const void* arg, int keep_fd) {
    own_child child;
    int steps[2];
    if (!open_pipe(steps, O_CLOEXEC)) return child;
    child.pid = fork();
    if (child.pid == 0) {
        hand_back_caller_state();
        close_other_descriptors(keep_fd, steps[1]);
        body(arg, steps[1]);
        _exit(0);
    }
    int error = errno;
    close(steps[1]);
    if (child.pid > 0 && !note_own_process(child.pid, kind)) {
        kill(child.pid, SIGKILL);
        child.pid = -1;
        error = EAGAIN;
    }
    if (child.pid < 0) {
        close(steps[0]);
        errno = error;
        return child;
    }
    child.steps = steps[0];
    return child;
}

int next_step(int steps_fd, deadline until, unsigned char& byte) {
    if (poll_until(steps_fd, POLLIN, until) <= 0) return 0;
    for (;;) {
        const ssize_t got = read(steps_fd, &byte, 1);
        if (got == 1) return 1;
        if (got < 0 && errno == EINTR) continue;
        return -1;
    }
}

void collect_own_process(pid_t pid) {
    if (wait_for_child(pid, deadline::in_ms(DEATH_TIME_LIMIT_MS)) && waitpid(pid, nullptr, WNOHANG) == pid)
        forget_own_process(pid);
}
