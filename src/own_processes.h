// The processes the supervisor starts for itself (the timer, writers, the
// record's shells and its lookup), known by what they are, so that ending
// the run's processes never takes one of them for an orphan of the run.
#pragma once

#include <sys/types.h>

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

// True for a process noted here, or one in the process group of a record
// shell (what the command's shell started).
bool is_own_process(pid_t pid, pid_t group);
