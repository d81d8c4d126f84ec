// The processes the supervisor starts for itself (the timer, writers, the
// record's shells and its lookup), known by what they are, so that ending
// the run's processes never takes one of them for an orphan of the run;
// and the one way a writer or a lookup is started and followed.
#pragma once

#include <sys/types.h>

#include "clock.h"

enum class own_kind {
    timer,
    writer,        // a batch of output or the record's append (writer.h)
    record_shell,  // leads a process group of its own, which is the command's
    lookup,        // looks the record's programs up on PATH
};

// Notes `pid`, a child just forked. False when there is no room to note
// it: the caller then ends it and does without.
bool note_own_process(pid_t pid, own_kind kind);

// Once `pid` has been reaped: its number may name another process next.
void forget_own_process(pid_t pid);

// A process noted here, or one in the process group of a record shell.
bool is_own_process(pid_t pid, pid_t group);

// A process that reports its steps on a pipe, a byte each: `steps` is the
// pipe's read end, pid -1 (errno set) when none could be started.
struct own_child {
    pid_t pid = -1;
    int steps = -1;
};
// Forks one, noted as `kind`, which runs `body(arg, steps_fd)` and ends,
// with the caller's state handed back and no descriptor but `keep_fd` and
// its pipe.
own_child start_own_process(own_kind kind, void (*body)(const void* arg, int steps_fd), const void* arg, int keep_fd);
// Its next byte by `until`: 1, 0 at the deadline, -1 when it ended without.
int next_step(int steps_fd, deadline until, unsigned char& byte);
// Collects one whose work is done, once it has gone (DEATH_TIME_LIMIT_MS
// at most), so that it takes no place under the caller's process limit.
void collect_own_process(pid_t pid);
