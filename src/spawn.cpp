#include "spawn.h"

#include <unistd.h>

#include <cstring>

#include "child_setup.h"
#include "output.h"

namespace {

// Between vfork and exec the child runs in the supervisor's memory and on
// its stack while the supervisor is suspended, so it makes system calls
// only: nothing allocates or throws, nothing is stored, no stdio (its
// buffers are the supervisor's). These steps, and nothing else:
//  1. the trace line, through the bounded writer, while SIGPIPE is still
//     ignored (a reader gone must not end the client before it starts);
//  2. the caller's signal dispositions back;
//  3. the parent-death signal, so that the child never outlives the
//     supervisor (it also ends the child when the supervisor was killed
//     during the trace line);
//  4. the working directory, when one is given;
//  5. exec;
//  6. when exec returns, the failure line and _exit, which runs no exit
//     handlers and writes no stdio buffers.
[[noreturn]] void run_child(const program_start& how, pid_t supervisor) {
    if (how.trace_line != nullptr) write_text(standard_output, how.trace_line, std::strlen(how.trace_line));
    restore_caller_dispositions();
    die_with_supervisor(how.death_signal, supervisor);
    if (how.dir == nullptr || chdir(how.dir) == 0) {
        char* const* argv = const_cast<char* const*>(how.argv);
        if (how.search_path)
            execvp(how.file, argv);
        else
            execv(how.file, argv);
        if (how.failure_line != nullptr) write_text(standard_error, how.failure_line, std::strlen(how.failure_line));
    }
    _exit(how.failure_status);
}

}  // namespace

pid_t start_program(const program_start& how, pid_t supervisor) {
    // Nothing is copied: the child borrows the supervisor's memory until it
    // execs, and the supervisor resumes only then.
    pid_t pid = vfork();
    if (pid == 0) run_child(how, supervisor);
    return pid;
}
