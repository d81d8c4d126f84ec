// Waiting for the first of the client's end, the limit and an end from outside, and ending the
// run: at a cut-off (the limit first) with the record. What it guarantees: no child's end or
// ending signal is lost between two waits, and every step after the first end is bounded
// (bounds.h); it is built on the standard wait for all three, sigtimedwait with them blocked.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include "children.h"
#include "cmdline.h"
#include "output.h"
#include "process_tree.h"

// The terminal on standard input, when it is one, saved before the client
// starts: sftp's line editor leaves it raw, and SIGKILL gives it no chance
// to undo that.
struct terminal_state {
    termios attributes = {};
    bool saved = false;
};
terminal_state save_terminal();

enum class wait_report {
    client_ended,
    timer_ended,
    limit_reached,  // the limit has come and the timer has not ended (it may not be able to)
    other_child,  // a child the process already had, or an orphan of the run
    wait_failed,
};

wait_report classify_wait(pid_t reported, const supervised_children& children);

// The program's status for a client that ended within the limit: its exit
// code, or 128 plus the number of the signal that ended it.
int client_exit_value(int wait_status);

// How long a killed client is waited for, as bounds.h sets out.
int killed_client_wait_ms(bool client_in_exec, bool lookup_skipped_entries);

// What the walk could not do, as lines to be said after the kill.
void hold_walk_problems(held_lines& lines, const walk_report& walk, pid_t client);

// Ends the process with the exit value, or by the signal that ended the
// client or, from another process, the run. After a cut-off or a signal that
// ended the run, it first gives the terminal back as saved.
[[noreturn]] void supervise(const run_settings& settings, const supervised_children& children,
                            const terminal_state& terminal, const run_start& start);
