// Ending a process with everything descended from it, and the run's orphans. What it guarantees:
// the whole tree ends though a descendant leaves the process group and the session (a
// ProxyCommand, a master gone to the background), and no process is stopped and no reused pid
// signalled; nothing standard does, as a signal to a group or session misses what left it. The
// supervisor is a child subreaper: what the run orphans comes back to it. Its own children,
// unreaped until judged so that their pids stay theirs, are killed by pid; any other process
// through a pidfd where there is one.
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

// Makes this process a subreaper; where that is refused, the walks say so.
void adopt_orphans();

// Kills `root`, a child of this process, with its descendants and every child of this process
// started no earlier than it (an orphan of its tree) but the supervisor's own, and reaps what
// died; the others are waited for DEATH_TIME_LIMIT_MS, the root `root_wait_ms`. `cgroup`
// (run_cgroup.h), where the kernel gives one, is killed after the first pass: a process it kills
// whose exit waits on a file system that does not answer (flushing a descriptor there) waits
// until it answers, while one killed by kill() gives up at once, as a killable wait does.
walk_report end_process_tree(pid_t root, int root_wait_ms, const run_cgroup& cgroup = {});
