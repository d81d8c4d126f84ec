// Signal dispositions, the signal mask and the descriptor limit of the
// supervisor and of what it forks, and the tie that ends a child with the
// supervisor.
#pragma once

#include <signal.h>
#include <sys/types.h>

// First thing in main:
//  - SIGCHLD to default (inherited as ignored, no wait would report a child);
//  - SIGPIPE and SIGXFSZ ignored, so that a reader gone or a file-size
//    limit fails a write instead of ending the supervisor;
//  - SIGCHLD and every ending signal the caller did not leave ignored
//    blocked, to be taken where the supervisor waits (taken_signals): none
//    is lost between two waits, one that comes during a cut-off waits for
//    it, and they reach the first process of a PID namespace too;
//  - the soft descriptor limit raised to the hard one, so that a cut-off
//    has descriptors of its own however many the caller left open.
// What the caller had of all these is saved for the children.
void take_supervisor_dispositions();

// A signal whose default ends the process and that only another process
// sends: HUP, INT, QUIT, TERM, USR1, USR2, ALRM, XCPU, VTALRM, PROF, POLL,
// PWR, ABRT, STKFLT and the real-time ones; not SIGKILL, SIGPIPE, SIGXFSZ
// or the supervisor's own faults.
bool ending_signal(int sig);

// SIGCHLD and the ending signals the caller did not leave ignored.
const sigset_t& taken_signals();

// SIGINT or SIGQUIT from the terminal's keys (or passed on to the group
// by a process of the run, as sftp's line editor does): sftp's to decide.
bool is_terminal_key(const siginfo_t& info);

// First thing in every forked child: the caller's SIGPIPE and SIGXFSZ
// dispositions, mask and descriptor limit, so that what the supervisor
// starts or leaves behind is as the caller would have it (a SIGTERM ends
// it). Async-signal-safe.
void hand_back_caller_state();

// In a forked child: `sig` when the supervisor (its pid read before the
// fork) ends, or the end at once if it has already. Async-signal-safe.
void die_with_supervisor(int sig, pid_t supervisor);

// In a forked child that does not exec: closes every descriptor but
// `keep_a` and `keep_b` (-1: none), with close_range, else those
// /proc/self/fd lists, never every number up to the limit.
// Async-signal-safe.
void close_other_descriptors(int keep_a, int keep_b);

// An ending signal that is pending and is not a terminal key, else 0.
int pending_end_signal();

// Ends the process as `sig` would have had it not been blocked, without a
// core file; the first process of a PID namespace, which cannot die of its
// own signal, exits with 128 + it.
[[noreturn]] void die_of_signal(int sig);
