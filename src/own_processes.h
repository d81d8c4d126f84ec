// The processes the supervisor starts for itself, known by what they are,
// so that ending the run's never takes one of them for the run's orphan;
// and the one way a writer or a lookup is started and followed. Nothing
// standard marks them: they are children of the same subreaper as the
// run's orphans, and a process group or cgroup of their own would need
// setup a sandbox may refuse.
#pragma once

#include <sys/types.h>

#include "clock.h"

enum class own_kind {
    timer,
    writer,        // a batch of output or the record's append (writer.h)
    record_shell,  // leads a process group of its own, which is the command's
    lookup,        // looks the record's programs up on PATH
};

// Notes a child just forked; false without room (the caller ends it).
bool note_own_process(pid_t pid, own_kind kind);

// Once it is reaped: its pid may name another process next.
void forget_own_process(pid_t pid);

// A process noted here, or one in the process group of a record shell.
bool is_own_process(pid_t pid, pid_t group);

// One that reports its steps on a pipe, a byte each: `steps` is the read
// end; pid -1 (errno set) when none could be started.
struct own_child {
    pid_t pid = -1;
    int steps = -1;
};
// Forks one, noted as `kind`, to run `body(arg, steps_fd)` with the
// caller's state back and no descriptor but `keep_fd` and its pipe.
own_child start_own_process(own_kind kind, void (*body)(const void* arg, int steps_fd), const void* arg, int keep_fd);
// Its next byte by `until`: 1, 0 at the deadline, -1 when it ended without.
int next_step(int steps_fd, deadline until, unsigned char& byte);
// Collects one whose work is done (DEATH_TIME_LIMIT_MS at most), so that
// it takes no place under the caller's process limit.
void collect_own_process(pid_t pid);
