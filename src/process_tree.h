// Ending a process together with everything descended from it, and the
// run's orphans, without ever stopping one.
//
// Each process is killed first and only then are its children read: a
// process with SIGKILL pending can no longer fork or clone, so what is read
// then is all it will ever have. Children of a process that has died in
// the meantime have come back to the supervisor, a child subreaper, and
// are taken from its own children. Only this process's own children are
// signalled by pid (nobody else can reap them, so their pids cannot be
// reused); any other process is signalled through a pidfd opened before
// its parent is checked, so a pid reused in between is never signalled.
// Since nothing is stopped, a supervisor killed in the middle of a walk
// leaves nothing stopped.
#pragma once

#include <sys/types.h>

struct walk_report {
    int killed = 0;            // processes sent SIGKILL
    int unfollowed_error = 0;  // errno of a /proc read lost for want of descriptors or memory
    bool no_proc = false;      // no usable /proc: only the root could be killed
    bool root_died = false;
};

// Kills `root`, a child of this process, with everything descended from
// it, and waits, bounded, until all have died (DEATH_TIME_LIMIT_MS after
// the kill). A process that may not be signalled (another user's) is left
// alone. Children of this process that started after `root` are taken as
// its descendants too: they were orphaned to it. Dead children are
// collected.
walk_report end_process_tree(pid_t root);

// Ends everything a run started, in one walk: the client with its
// descendants, and every other child of this process that started no
// earlier than the client did (in the same tick counts), with its
// descendants. Those are what the run orphaned (a daemonised helper, an
// ssh connection master), which come back here because the supervisor is
// a child subreaper. Left alone: `timer`, and every child that started
// before the client (one the process already had when it was started, and
// what that had started; set_apart_earlier_children keeps them out of the
// client's tick). The client is waited for KILLED_CHILD_WAIT_MS from the
// kill.
walk_report end_run_processes(pid_t client, pid_t timer);

// Start times count clock ticks (1/100 s on Linux), so a process forked in
// the same tick as the client cannot be told from it by its start time.
// When this process already has children, waits until the next tick
// begins, so that what they have started so far starts before the client
// in every count, and what the client starts never before it. The wait is
// one tick at most; with no children there is nothing to set apart and it
// returns at once, after one system call.
void set_apart_earlier_children();
