// Waiting, bounded, for a process to die.
#pragma once

#include <sys/types.h>

#include "clock.h"

// True once `pid`, a child, has died (or is no child); left unreaped.
bool child_has_died(pid_t pid);

// Until `pid`, a child, has died (true) or `until`; left unreaped. Its
// SIGCHLD wakes the wait.
bool wait_for_child(pid_t pid, deadline until);

// For a SIGCHLD, `most_ms` and `until` at most.
void wait_for_sigchld(deadline until, int most_ms);

// A pidfd for `pid`, or -1 with errno: ENOSYS where the kernel, the C
// library or a sandbox has none (a container's EPERM counts the same).
int open_pidfd(pid_t pid);

// SIGKILL through a pidfd; by pid when the call is not to be had.
bool kill_through(int pidfd, pid_t pid);
