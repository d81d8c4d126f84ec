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

// A process found waiting for a CPU is looked at again after this long: a
// wait for a CPU still going on shows in none of the kernel's figures
// until it ends.
inline constexpr int RUNNABLE_RECHECK_MS = 250;

// When to look again at a process that has not died, `elapsed_ms` into a
// wait that lets it sleep in the kernel `asleep_limit_ms`: in how many
// milliseconds, or -1 when it has slept that long and counts as stuck.
// `state` is its state letter now, `cpu_ms` how much of the wait it has
// run or waited for a CPU (-1 when the kernel does not say: the whole wait
// then counts as sleep).
long long ms_before_looking_again(long long elapsed_ms, long long cpu_ms, char state, int asleep_limit_ms);

// Waits until `pid`, a child of this process, has died, as wait_for_child
// does, but gives up only once it has slept `asleep_limit_ms` in the kernel
// since the wait began, or at `at_the_latest`: on a loaded machine a new
// process may wait seconds for its first turn on a CPU, which says nothing
// of what it waits on.
// True when it has died. `asleep_ms`, when given, gets how long it slept
// during the wait, as far as the kernel tells.
bool wait_until_dead_or_stuck(pid_t pid, int asleep_limit_ms, deadline at_the_latest, long long* asleep_ms = nullptr);

// As wait_until_dead_or_stuck, but what is waited for is `ready_fd`
// turning readable (a pipe the process writes to, or closes by ending),
// not the process's death. True when it has.
bool wait_until_ready_or_stuck(pid_t pid, int ready_fd, int asleep_limit_ms, deadline at_the_latest,
                               long long* asleep_ms = nullptr);
