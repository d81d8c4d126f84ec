// Signal dispositions and the signal mask of the supervisor and of what it
// starts, and the tie that ends a child when the supervisor is gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Called first thing in main, before anything is written or started.
//  - SIGCHLD back to default: inherited as ignored, the kernel would reap
//    the children itself and no wait would ever report one.
//  - SIGPIPE ignored: a reader of stdout or stderr that has gone away must
//    not end the supervisor between the record and the kill.
//  - SIGINT and SIGQUIT ignored, as system(3) does for its caller: the
//    terminal sends them to the whole foreground group, and only the client
//    is to decide what Ctrl-C and Ctrl-\ mean.
//  - SIGXFSZ ignored: an errorlogs beyond the caller's file-size limit
//    makes the append fail with EFBIG, which is said, instead of ending
//    the supervisor.
//  - SIGCHLD, SIGTERM and SIGHUP blocked: the supervisor has no handler;
//    it takes them where it waits for its children (taken_signals), so
//    that none is lost between two waits, and a SIGTERM that comes while
//    a cut-off or another end is under way waits until it is done. Blocked,
//    they also reach a supervisor that is the first process of a PID
//    namespace, which the kernel would spare signals it does not handle.
// The caller's dispositions of SIGPIPE, SIGINT, SIGQUIT and SIGXFSZ, and
// the caller's mask, are saved for the children.
void take_supervisor_dispositions();

// The signals the supervisor takes with sigwaitinfo: SIGCHLD, SIGTERM and
// SIGHUP.
const sigset_t& taken_signals();

// In a forked child: gives SIGPIPE, SIGINT, SIGQUIT and SIGXFSZ the
// dispositions the caller left them (default or ignored), and the caller's
// signal mask. Async-signal-safe.
void hand_back_caller_signals();

// In a forked child: asks the kernel to send `sig` to it when the
// supervisor ends, then closes the race in which the supervisor ended
// before the request: the child then ends at once. `supervisor` is the pid
// read before the fork. Async-signal-safe.
void die_with_supervisor(int sig, pid_t supervisor);

// SIGTERM or SIGHUP when one is pending, else 0.
int pending_end_signal();

// Ends the process as `sig` would have ended it had it not been blocked,
// so that the caller's shell reports 128 + its number. The first process
// of a PID namespace cannot die of its own signal: it exits with that
// status instead.
[[noreturn]] void die_of_signal(int sig);
