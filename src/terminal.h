// The terminal on standard input, given back after a cut-off.
#pragma once

#include <termios.h>

struct terminal_state {
    termios attributes = {};
    bool saved = false;
};

// The attributes of standard input when it is a terminal. Taken before the
// client starts.
terminal_state save_terminal();

// Puts the saved attributes back once the output written so far has gone
// out, or OUTPUT_WAIT_MS has passed. Meant for after the client's tree has
// been killed: sftp's line editor leaves the terminal raw, and SIGKILL
// gives it no chance to undo that. A run in the background (which SIGTTOU
// would stop) or a terminal that is gone is left alone, silently.
void restore_terminal(const terminal_state& terminal);
