// The supervisor's signals, mask and descriptor limit, and what its children get back. What it
// guarantees: no signal that would end the run is lost between two waits, and whatever the run
// starts or leaves behind has the caller's mask and descriptor limit and dies with the supervisor
// unless it must outlive it; nothing standard does, as posix_spawn's attributes hand back no
// resource limit and tie no child to its parent's death.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <initializer_list>

// First thing in main:
//  - SIGCHLD to default (inherited as ignored, no wait would report a child);
//  - SIGPIPE and SIGXFSZ blocked: a reader gone or a file-size limit fails
//    a write instead of ending the supervisor, and what it forks keeps the
//    caller's disposition of them once the mask is back;
//  - SIGCHLD and the ending signals blocked, taken where the supervisor
//    waits: none is lost between two waits, one during a cut-off waits for
//    it, and they reach the first process of a PID namespace too;
//  - the soft descriptor limit raised to the hard one, so that a cut-off
//    has descriptors however many the caller left open.
// What the caller had of these is saved for the children.
void take_supervisor_dispositions();

const sigset_t& taken_signals();

// A signal taken that ends the run: neither SIGINT nor SIGQUIT from the
// terminal's keys (or passed on to the group by a process of the run, as
// sftp's line editor does), which are sftp's to decide, nor one the caller
// left ignored (nohup's SIGHUP), which a blocked signal is not.
bool ends_the_run(const siginfo_t& info);

// First thing in every forked child, async-signal-safe: what
// take_supervisor_dispositions saved, so that what the supervisor starts or
// leaves behind is as the caller would have it (a SIGTERM ends it).
void hand_back_caller_state();

// In a forked child, async-signal-safe: `sig` when the supervisor (its pid
// read before the fork) ends, or the end at once if it has already.
void die_with_supervisor(int sig, pid_t supervisor);

// In a forked child that does not exec, async-signal-safe: closes every
// descriptor but `keep_a` and `keep_b` (-1: none), by close_range or what
// /proc/self/fd lists (closefrom is not in every C library).
void close_other_descriptors(int keep_a, int keep_b);

// In a forked child that does not exec, async-signal-safe: closes the pipes
// and sockets, whose readers may wait for their end, but those in `keep`
// (-1: none); nothing else, as closing a file flushes it, which waits on a
// network file system that has stopped answering. Without /proc, nothing.
void close_pipes_and_sockets(std::initializer_list<int> keep);

// A pending signal that ends the run (ends_the_run), else 0.
int pending_end_signal();

// Ends the process as `sig` would have had it not been blocked, without a
// core file; the first process of a PID namespace, which cannot die of its
// own signal, exits with 128 + it.
[[noreturn]] void die_of_signal(int sig);
