#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "child_setup.h"

extern char** environ;

namespace {

// Everything between fork and exec, in this order:
//  1. its name, when one is given, so that a record taken while it is still
//     looking for the program lists it as what it is to become;
//  2. the caller's signal dispositions, mask and descriptor limit back;
//  3. the parent-death signal, so that the child never outlives the
//     supervisor;
//  4. a process group of its own, the standard output and the working
//     directory, when asked for, and the environment's edits;
//  5. exec, through the PATH search when asked for (execvpe tries each
//     entry as the shell does, on the stack, and runs a file that is not
//     an executable format with /bin/sh);
//  6. when exec fails, its errno on `error_fd`, and the end of the child.
[[noreturn]] void run_child(const program_start& how, pid_t supervisor, int error_fd) {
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

}  // namespace

bool open_pipe(int fds[2], int flags) {
    if (pipe2(fds, flags) != 0) return false;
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
    // Closed by a successful exec, so that the supervisor reads either an
    // errno or nothing.
    int report[2] = {-1, -1};
    if (exec_error_fd != nullptr && !open_pipe(report, O_CLOEXEC | O_NONBLOCK)) return -1;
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
    if (read(fd, &error, sizeof error) != sizeof error) error = 0;
    close(fd);
    return error;
}
