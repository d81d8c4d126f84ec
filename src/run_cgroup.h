// A cgroup of the run's own for the client. What it guarantees, where the kernel gives a cgroup v2
// directory that is this user's alone (root's, or delegated to the user) with cgroup.kill
// (Linux 5.14): everything in it ends at once, forking processes included; nothing standard does,
// as a walk of /proc can be outrun by a tree that forks faster than it is read. Everything
// descended from the client is in it unless a process with the right to moves it out, so the
// walk (process_tree.h) still follows the tree after it, as it does alone everywhere else.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "clock.h"

struct run_cgroup {
    int dir = -1;  // -1: none; the walk alone ends the run
    pid_t supervisor = -1;  // whose it is: its name is "cutoffrun.SUPERVISOR"
};

// The cgroup v2 path in a /proc/PID/cgroup text (its "0::" line), into
// `path`; false without one, or for one outside this cgroup namespace.
bool cgroup_v2_path(const char* text, std::size_t size, char* path, std::size_t path_size);

// Makes "cutoffrun.PID" in the supervisor's own cgroup, before the client.
run_cgroup make_run_cgroup();

// cgroup.procs to be written "0" by the client's child before exec (which
// an async-signal-safe write does), or -1; the caller closes it.
int open_run_cgroup_procs(const run_cgroup& cgroup);

bool kill_run_cgroup(const run_cgroup& cgroup);

// Moves what is left in it (a helper the client detached, at an end in time; a process stuck in
// the kernel) to the supervisor's cgroup and removes it, trying until `until`.
void remove_run_cgroup(const run_cgroup& cgroup, deadline until);

// In the timer or recorder, once the supervisor was killed outright mid-run: kills what the
// cgroup holds, removes it once that has died (KILLED_CHILD_WAIT_MS at most); allocates nothing.
void end_run_cgroup_left(const run_cgroup& cgroup);
