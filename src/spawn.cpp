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
//  2. the caller's signal dispositions and mask back;
//  3. the parent-death signal, so that the child never outlives the
//     supervisor;
//  4. the working directory, when one is given;
//  5. exec, through the PATH search when asked for (execvpe tries each
//     entry as the shell does, on the stack, and runs a file that is not
//     an executable format with /bin/sh);
//  6. when exec fails, its errno on `error_fd`, and the end of the child.
[[noreturn]] void run_child(const program_start& how, pid_t supervisor, int error_fd) {
    if (how.name != nullptr) prctl(PR_SET_NAME, how.name, 0UL, 0UL, 0UL);
    hand_back_caller_signals();
    die_with_supervisor(how.death_signal, supervisor);
    if (how.dir == nullptr || chdir(how.dir) == 0) {
        char* const* envp = how.envp != nullptr ? how.envp : environ;
        char* const* argv = const_cast<char* const*>(how.argv);
        if (how.search_path)
            execvpe(how.file, argv, envp);
        else
            execve(how.file, argv, envp);
    }
    const int error = errno;
    if (error_fd >= 0 && write(error_fd, &error, sizeof error) != sizeof error) {
        // Nobody to tell; the status says it failed.
    }
    _exit(how.failure_status);
}

}  // namespace

pid_t start_program(const program_start& how, int* exec_error_fd) {
    // Closed by a successful exec, so that the supervisor reads either an
    // errno or nothing.
    int report[2] = {-1, -1};
    if (exec_error_fd != nullptr && pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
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
