// The terminal on standard input, given back after a cut-off.
#pragma once

#include <termios.h>

struct terminal_state {
    termios attributes = {};
    bool saved = false;
};

// Standard input's attributes when it is a terminal, before the client starts.
terminal_state save_terminal();

// Puts them back once the output has gone out, or OUTPUT_WAIT_MS has
// passed: sftp's line editor leaves the terminal raw, and SIGKILL gives it
// no chance to undo that. A run in the background (which SIGTTOU would
// stop) or a terminal that is gone is left alone.
void restore_terminal(const terminal_state& terminal);
