// Waiting, bounded, for a process to die.
#pragma once

#include <sys/types.h>

#include "clock.h"

// True once `pid`, a child of this process, has died (or is no child to
// wait for); it is left unreaped, for whoever classified it to reap.
bool child_has_died(pid_t pid);

// Waits until `pid`, a child of this process, has died, at most until
// `until`, and leaves it unreaped. True when it has. No pidfd: its SIGCHLD
// wakes the wait.
bool wait_for_child(pid_t pid, deadline until);

// Waits for a SIGCHLD, which any child's death sends, for at most
// `most_ms` and at most until `until`.
void wait_for_sigchld(deadline until, int most_ms);

// A pidfd for `pid`, or -1 with errno set. ENOSYS where the kernel, the C
// library or a sandbox has none (EPERM, as some container profiles answer,
// counts the same).
int open_pidfd(pid_t pid);

// SIGKILL through a pidfd; by pid when the call is not to be had.
bool kill_through(int pidfd, pid_t pid);
