// Starting a program as a child of the supervisor: the one way the client
// and the record's shells are created.
#pragma once

#include <signal.h>
#include <sys/types.h>

struct program_start {
    const char* file = nullptr;
    // Built before the child exists: nothing is put together after vfork.
    const char* const* argv = nullptr;
    bool search_path = false;        // file is looked up on PATH (execvp)
    int death_signal = SIGKILL;      // sent to the child when the supervisor ends
    const char* dir = nullptr;       // the child's working directory; null: the supervisor's
    const char* trace_line = nullptr;    // to standard output first, when given
    const char* failure_line = nullptr;  // to standard error when exec fails, when given
    int failure_status = 127;
};

// Creates the child with vfork and has it exec the program as `how` says.
// `supervisor` is this process's pid, read before. Returns the child's pid,
// or -1 with errno set when it cannot be created.
pid_t start_program(const program_start& how, pid_t supervisor);
