// Ending a process with everything descended from it, and the run's
// orphans, never stopping one or signalling a reused pid. A descendant may
// leave the process group and the session (a ProxyCommand, a master gone
// to the background); a cgroup of the run's own (run_cgroup.h) is had only
// where the kernel gives one, and is killed after the walk's first pass.
//
// The supervisor is a child subreaper: what the run orphans comes back to
// it. Its own children (unreaped until judged, so their pids stay theirs)
// are killed by pid; every member's children are read as soon as it is
// killed and killed in the same pass. Without the subreaper, a process's
// children are also listed just before it is killed. Any other process is
// signalled through a pidfd opened before its parent is checked, where
// there is one.
#pragma once

#include <sys/types.h>

#include "run_cgroup.h"

struct walk_report {
    int killed = 0;             // processes sent SIGKILL
    int unfollowed_error = 0;   // errno of a /proc read lost for want of descriptors or memory
    int not_adopted_error = 0;  // why the kernel would not make this process a subreaper
    bool no_proc = false;       // no usable /proc: only the root could be killed
    bool root_died = false;
    bool cgroup_killed = false;  // the run's cgroup ended what the walk could not see
    pid_t refused = -1;         // the first process whose kill was refused (another user's, say)
    int refused_error = 0;
};

// Where that is refused, the walks say so.
void adopt_orphans();

// Kills `root`, a child of this process, with its descendants and every
// child of this process started no earlier than it (an orphan of its tree),
// never one of the supervisor's own processes, and reaps what died. The
// others are waited for DEATH_TIME_LIMIT_MS, the root `root_wait_ms`.
// After its first pass the walk kills `cgroup`, where there is one: a
// process killed by a cgroup whose exit waits on a file system that does
// not answer (the flush of a descriptor there) waits until it answers, while
// one killed by kill() gives up at once, as a killable wait does.
walk_report end_process_tree(pid_t root, int root_wait_ms, const run_cgroup& cgroup = {});
