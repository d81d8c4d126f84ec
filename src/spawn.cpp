#include "spawn.h"

#include <unistd.h>

#include <cerrno>

#include "child_setup.h"

namespace {

// Between vfork and exec the child runs in the supervisor's memory and on
// its stack while the supervisor is suspended, so it makes system calls
// only: nothing allocates or throws, no stdio (its buffers are the
// supervisor's), and nothing of the supervisor's is changed but errno,
// which the suspended supervisor does not read until the child has gone.
// These steps, and nothing else:
//  1. the caller's signal dispositions and mask back;
//  2. the parent-death signal, so that the child never outlives the
//     supervisor;
//  3. the working directory, when one is given;
//  4. exec;
//  5. when exec returns, its errno stored for the supervisor, and _exit,
//     which runs no exit handlers and writes no stdio buffers.
// Where the child stores why exec failed. Not a local of start_program:
// the compiler may take a local's value across vfork as unchanged.
int exec_failure = 0;

[[noreturn]] void run_child(const program_start& how, pid_t supervisor) {
    restore_caller_dispositions();
    die_with_supervisor(how.death_signal, supervisor);
    if (how.dir == nullptr || chdir(how.dir) == 0) {
        char* const* argv = const_cast<char* const*>(how.argv);
        if (how.search_path)
            execvp(how.file, argv);
        else
            execv(how.file, argv);
    }
    exec_failure = errno;
    _exit(how.failure_status);
}

}  // namespace

started_program start_program(const program_start& how, pid_t supervisor) {
    // Nothing is copied: the child borrows the supervisor's memory until it
    // execs, and the supervisor resumes only then, so what it stored is
    // there to read.
    exec_failure = 0;
    started_program started;
    started.pid = vfork();
    if (started.pid == 0) run_child(how, supervisor);
    started.exec_error = exec_failure;
    return started;
}
