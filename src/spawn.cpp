#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "bounds.h"
#include "child_setup.h"

extern char** environ;

namespace {

// Named before the search, so that a record taken during it lists the child
// as what it will be. execvpe searches PATH as the shell does, on the stack.
[[noreturn]] void run_child(const program_start& how, pid_t supervisor, int error_fd) {
    // Refused, it stays beside the supervisor, where the walk still finds it.
    if (how.cgroup_procs_fd >= 0 && write(how.cgroup_procs_fd, "0", 1) != 1) {
    }
    if (how.name != nullptr) prctl(PR_SET_NAME, how.name, 0UL, 0UL, 0UL);
    hand_back_caller_state();
    die_with_supervisor(how.death_signal, supervisor);
    if (how.own_group) setpgid(0, 0);
    bool ready = how.output_fd < 0 || dup2(how.output_fd, STDOUT_FILENO) == STDOUT_FILENO;
    ready = ready && (how.dir == nullptr || chdir(how.dir) == 0);
    if (ready) {
        if (how.edit_environment != nullptr) how.edit_environment(how.edit_arg);
        char* const* argv = const_cast<char* const*>(how.argv);
        if (how.search_path)
            execvpe(how.file, argv, environ);
        else
            execve(how.file, argv, environ);
    }
    const int error = errno;
    if (error_fd >= 0 && write(error_fd, &error, sizeof error) != sizeof error) {
        // Nobody to tell; the status says it failed.
    }
    _exit(how.failure_status);
}

// More than a run has at once: timer, recorder, a writer per destination,
// appender, record shell, a lookup per entry that did not answer.
constexpr int MOST_OWN_PROCESSES = 32;

struct {
    pid_t pid;
    own_kind kind;
} noted[MOST_OWN_PROCESSES];
int noted_count = 0;

// A child's SIGCHLD may go to another thread or be taken by another wait
// (a test's): a wait for a child looks again this often regardless.
constexpr int CHILD_RECHECK_MS = 250;

}  // namespace

bool open_pipe(int fds[2], int flags) { return pipe2(fds, flags) == 0 && lift_above_standard_descriptors(fds, flags); }

bool lift_above_standard_descriptors(int fds[2], int flags) {
    for (int end = 0; end < 2; ++end) {
        if (fds[end] > STDERR_FILENO) continue;
        const int moved = fcntl(fds[end], (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
        const int error = errno;
        close(fds[end]);
        fds[end] = moved;
        if (moved < 0) {
            close(fds[1 - end]);
            errno = error;
            return false;
        }
    }
    return true;
}

pid_t start_program(const program_start& how, int* exec_error_fd) {
    // No pipe is no failure: a failed exec still shows in the status.
    int report[2] = {-1, -1};
    if (exec_error_fd != nullptr && !open_pipe(report, O_CLOEXEC | O_NONBLOCK)) report[0] = report[1] = -1;
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid == 0) run_child(how, supervisor, report[1]);
    const int error = errno;
    if (report[1] >= 0) close(report[1]);
    if (pid < 0) {
        if (report[0] >= 0) close(report[0]);
        errno = error;
        return -1;
    }
    // Also here, so that the group exists before the supervisor signals it.
    if (how.own_group) setpgid(pid, pid);
    if (exec_error_fd != nullptr) *exec_error_fd = report[0];
    return pid;
}

int exec_error(int fd) {
    int error = 0;
    if (fd < 0) return 0;
    if (read(fd, &error, sizeof error) != sizeof error) error = 0;  // exec'd
    close(fd);
    return error;
}

bool before_exec(int exec_error_fd) {
    pollfd report{exec_error_fd, POLLIN, 0};
    return exec_error_fd >= 0 && poll(&report, 1, 0) == 0;
}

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

own_child start_own_process(own_kind kind, void (*body)(const void*, int), const void* arg) {
    own_child child;
    int steps[2];
    if (!open_pipe(steps, O_CLOEXEC)) return child;
    child.pid = fork();
    if (child.pid == 0) {
        hand_back_caller_state();
        close_other_descriptors(-1, steps[1]);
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
    if (child.pid > 0)
        child.steps = steps[0];
    else
        close(steps[0]);
    errno = error;
    return child;
}

own_end run_own_process(own_kind kind, int (*body)(const void*), const void* arg, deadline until) {
    own_end end;
    end.pid = fork();
    if (end.pid == 0) {
        hand_back_caller_state();
        _exit(body(arg));
    }
    if (end.pid < 0) return end;
    const bool noted = note_own_process(end.pid, kind);
    end.ended = wait_for_child(end.pid, until) && waitpid(end.pid, &end.status, 0) == end.pid;
    if (end.ended && noted) forget_own_process(end.pid);
    return end;
}

int next_step(int steps_fd, deadline until, unsigned char& byte) {
    if (poll_until(steps_fd, POLLIN, until) <= 0) return 0;
    for (;;) {
        const ssize_t got = read(steps_fd, &byte, 1);
        if (got == 1) return 1;
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = 0;
        return -1;
    }
}

void collect_own_process(pid_t pid) {
    if (wait_for_child(pid, deadline::in_ms(DEATH_TIME_LIMIT_MS)) && waitpid(pid, nullptr, WNOHANG) == pid)
        forget_own_process(pid);
}

bool child_has_died(pid_t pid) {
    siginfo_t info{};
    int got;
    do {
        got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got != 0 && errno == EINTR);
    return got != 0 || info.si_pid == pid;
}

void wait_for_sigchld(deadline until, int most_ms) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &chld, &before);
    const long long left = until.left_ms() < most_ms ? until.left_ms() : most_ms;
    const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    sigtimedwait(&chld, nullptr, &wait);
    if (sigismember(&before, SIGCHLD) != 1) sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool wait_for_child(pid_t pid, deadline until) {
    for (;;) {
        if (child_has_died(pid)) return true;
        if (until.passed()) return false;
        wait_for_sigchld(until, CHILD_RECHECK_MS);
    }
}
