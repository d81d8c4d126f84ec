// Starting a program as a child of the supervisor: the one way the client
// and the record's shells are created. The child execs on its own, so a
// lookup that hangs (a PATH entry or a directory on a file system that does
// not answer) holds up the child alone, which the supervisor can still
// kill. Between fork and exec the child makes async-signal-safe calls on
// what was made before the fork, and allocates nothing.
#pragma once

#include <signal.h>
#include <sys/types.h>

inline constexpr int CHILD_ARGV_SIZE = 8;

struct program_start {
    const char* file = nullptr;
    const char* argv[CHILD_ARGV_SIZE] = {};  // null-terminated
    bool search_path = false;    // file is looked up on PATH, as execvp does
    int death_signal = SIGKILL;  // sent to the child when the supervisor ends
    const char* name = nullptr;  // the child's name until it execs (what ps shows)
    int failure_status = 127;    // its status when exec fails
    const char* dir = nullptr;   // its working directory; null: the supervisor's
    int output_fd = -1;          // its standard output; -1: the supervisor's
    bool own_group = false;      // it leads a process group of its own
    // Edits the child's copy of the environment in place, just before exec.
    void (*edit_environment)(const void* arg) = nullptr;
    const void* edit_arg = nullptr;
};

// Returns the child's pid, or -1 with errno set. `exec_error_fd`, unless
// null, gets a descriptor on which the child leaves the errno of a failed
// exec, for exec_error.
pid_t start_program(const program_start& how, int* exec_error_fd);

// Once the child has ended: the errno of its failed exec, or 0. Closes `fd`.
int exec_error(int fd);

// A pipe whose ends lie above the standard descriptors, so that one the
// caller left closed is never taken by it. False with errno set.
bool open_pipe(int fds[2], int flags);
