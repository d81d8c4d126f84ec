// Ending a process together with everything descended from it, and the
// run's orphans, without ever stopping one.
//
// The supervisor is a child subreaper, so everything the run orphans comes
// back to it. Its own children (unreaped until the walk has classified
// them, so their pids cannot be reused) are killed by pid; as each dies,
// its children come back to the supervisor and are killed in turn, level
// after level. A killed process that has not died after UNDEAD_AFTER_MS is
// stuck in the kernel: its children are read from /proc and killed, so
// that an unkillable client cannot keep its ssh alive. Where the kernel
// refuses the subreaper, the tree is ended as /proc shows it: each
// process's children are read, again until nothing new appears, before it
// is killed. A process that is not the supervisor's own child is signalled
// through a pidfd opened before its parent is checked, where the kernel
// gives one, so that a pid reused in between is never signalled. Nothing is
// ever stopped, and nothing is reaped but what the walk took.
#pragma once

#include <sys/types.h>

struct walk_report {
    int killed = 0;            // processes sent SIGKILL
    int unfollowed_error = 0;  // errno of a /proc read lost for want of descriptors or memory
    int not_adopted_error = 0; // why the kernel would not make this process a subreaper
    bool no_proc = false;      // no usable /proc: only the root could be killed
    bool root_died = false;
};

// Makes this process a child subreaper, so that what the run orphans comes
// back to it. Refused by old kernels and by some emulators and sandboxes;
// the walks then say so (not_adopted_error).
void adopt_orphans();

// Kills `root`, a child of this process, with everything descended from
// it, and waits, bounded, until all have died (DEATH_TIME_LIMIT_MS after
// the kill). A process that may not be signalled (another user's) is left
// alone. Children of this process that started after `root` are taken as
// its descendants too: they were orphaned to it; the supervisor's own
// processes (own_processes.h) never are. What died is reaped, the root
// among them.
walk_report end_process_tree(pid_t root);

// Ends everything a run started, in one walk: the client with its
// descendants, and every other child of this process that started no
// earlier than the client did (in the same tick counts), with its
// descendants. Those are what the run orphaned (a daemonised helper, an
// ssh connection master). Left alone: the supervisor's own processes, and
// every child that started before the client (one the process already had
// when it was started, and what that had started;
// set_apart_earlier_children keeps them out of the client's tick). The
// client is waited for `client_wait_ms` from the kill.
walk_report end_run_processes(pid_t client, int client_wait_ms);

