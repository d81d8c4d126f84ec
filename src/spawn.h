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
    int failure_status = 127;        // the child's status when exec fails
};

struct started_program {
    pid_t pid = -1;     // -1 with errno set when the child could not be created
    int exec_error = 0; // the errno of a failed exec; the child has then ended
};

// Creates the child with vfork and has it exec the program as `how` says.
// `supervisor` is this process's pid, read before. The child writes
// nothing: a failed exec is told here, where the supervisor can say it
// through its bounded writer.
started_program start_program(const program_start& how, pid_t supervisor);
