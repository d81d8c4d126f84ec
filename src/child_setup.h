// Signal dispositions, the signal mask and the descriptor limit of the
// supervisor and of what it forks, and the tie that ends a child when the
// supervisor is gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Called first thing in main, before anything is written or started.
//  - SIGCHLD back to default: inherited as ignored, the kernel would reap
//    the children itself and no wait would ever report one.
//  - SIGPIPE ignored: a reader of stdout or stderr that has gone away must
//    not end the supervisor between the record and the kill.
//  - SIGXFSZ ignored, for the same reason.
//  - SIGCHLD and every signal that would end the process (ending_signal),
//    unless the caller left it ignored, blocked: the supervisor has no
//    handler; it takes them where it waits for its children
//    (taken_signals), so that none is lost between two waits, and one that
//    comes while a cut-off or another end is under way waits until it is
//    done. Blocked, they also reach a supervisor that is the first process
//    of a PID namespace, which the kernel would spare signals it does not
//    handle.
//  - The soft descriptor limit raised to the hard one: a cut-off needs
//    descriptors of its own (pipes, /proc files, pidfds) however many the
//    caller left open.
// What the caller had of all these is saved for the children.
void take_supervisor_dispositions();

// True for a signal whose default is to end the process (or to dump core)
// and that only another process sends: HUP, INT, QUIT, TERM, USR1, USR2,
// ALRM, XCPU, VTALRM, PROF, POLL, PWR, ABRT, STKFLT where there is one, and
// the real-time signals. Not SIGKILL, which cannot be taken; not SIGPIPE
// and SIGXFSZ, which the supervisor's own writes raise; not the faults
// (SEGV, BUS, FPE, ILL, TRAP, SYS), which are the supervisor's own.
bool ending_signal(int sig);

// The signals the supervisor takes with sigwaitinfo: SIGCHLD and the
// ending signals the caller did not leave ignored.
const sigset_t& taken_signals();

// True for SIGINT or SIGQUIT that the terminal sent (Ctrl-C, Ctrl-\) to
// its foreground process group, which holds sftp too, or that a process
// of the run sent on to its group (sftp's line editor passes Ctrl-C on so):
// those are left to sftp, which decides what they mean.
bool is_terminal_key(const siginfo_t& info);

// First thing in every forked child: the caller's dispositions of SIGPIPE
// and SIGXFSZ, the caller's signal mask and the caller's descriptor limit,
// so that what the supervisor starts, or leaves behind, behaves as if the
// caller had started it (a SIGTERM ends it). Async-signal-safe.
void hand_back_caller_state();

// In a forked child: asks the kernel to send `sig` to it when the
// supervisor ends, then closes the race in which the supervisor ended
// before the request: the child then ends at once. `supervisor` is the pid
// read before the fork. Async-signal-safe.
void die_with_supervisor(int sig, pid_t supervisor);

// In a forked child that does not exec: closes every descriptor but
// `keep_a` and `keep_b` (-1: none), with close_range where the kernel has
// it, else those /proc/self/fd lists (never every number up to the limit).
// Async-signal-safe.
void close_other_descriptors(int keep_a, int keep_b);

// An ending signal that is pending and is not a terminal key, else 0.
int pending_end_signal();

// Ends the process as `sig` would have ended it had it not been blocked,
// so that the caller's shell reports 128 + its number, and without a core
// file. The first process of a PID namespace cannot die of its own
// signal: it exits with that status instead.
[[noreturn]] void die_of_signal(int sig);
