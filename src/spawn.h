// Starting a program as a child of the supervisor: the one way the client
// and the record's shells are created.
//
// The child is forked and execs on its own: the supervisor never waits for
// it to get there, so a lookup that hangs (a PATH entry or a working
// directory on a file system that stops answering) holds up the child
// alone, which the supervisor can still cut off and kill. The argument
// vector is made before the fork; between fork and exec the child makes
// async-signal-safe calls only, and allocates nothing.
#pragma once

#include <signal.h>
#include <sys/types.h>

inline constexpr int CHILD_ARGV_SIZE = 8;

struct program_start {
    const char* file = nullptr;
    const char* argv[CHILD_ARGV_SIZE] = {};  // null-terminated
    bool search_path = false;        // file is looked up on PATH, as execvp does
    int death_signal = SIGKILL;      // sent to the child when the supervisor ends
    const char* name = nullptr;      // the child's name until it execs (what ps shows), when given
    int failure_status = 127;        // the child's status when exec fails
    const char* dir = nullptr;       // the child's working directory; null: the supervisor's
    int output_fd = -1;              // becomes the child's standard output; -1: the supervisor's
    bool own_group = false;          // leads a process group of its own
    // Called in the child just before exec, to edit its copy of the
    // environment in place; must be async-signal-safe and allocate nothing.
    void (*edit_environment)(const void* arg) = nullptr;
    const void* edit_arg = nullptr;
};

// Creates the child and has it exec the program as `how` says. Returns its
// pid, or -1 with errno set when it cannot be created. When
// `exec_error_fd` is given, it gets a descriptor on which the child leaves
// the errno of a failed exec, for exec_error to read once the child has
// ended.
pid_t start_program(const program_start& how, int* exec_error_fd = nullptr);

// Once the child has ended: the errno of its failed exec, or 0 when it
// exec'd. Closes `fd`.
int exec_error(int fd);

// A pipe whose ends lie above the standard descriptors, so that one the
// caller left closed is never taken by it. False with errno set.
bool open_pipe(int fds[2], int flags);
