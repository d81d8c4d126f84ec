// Waiting for the first of the client and the timer to end, or for the
// run to be ended from outside, and ending the run.
#pragma once

#include <sys/types.h>

#include "children.h"
#include "settings.h"
#include "terminal.h"

enum class wait_report {
    client_ended,
    timer_ended,
    other_child,  // a child the process already had, or an orphan of the run
    wait_failed,
};

wait_report classify_wait(pid_t reported, const supervised_children& children);

// The program's status for a client that ended within the limit: its exit
// code, or 128 plus the number of the signal that ended it.
int client_exit_value(int wait_status);

// Never returns: ends the process with the exit value, or by the signal
// that ended the client or, from another process, the run. After a
// cut-off, or when a signal ended the run, it gives the terminal back as it
// was saved.
[[noreturn]] void supervise(const run_settings& settings, const supervised_children& children,
                            const terminal_state& terminal);
