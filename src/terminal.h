// The terminal on standard input, given back after a cut-off.
#pragma once

// Saves the attributes of standard input when it is a terminal. Called
// before the client starts.
void save_terminal();

// Puts the saved attributes back once the output written so far has gone
// out. Meant for after the client's tree has been killed: sftp's line
// editor leaves the terminal raw, and SIGKILL gives it no chance to undo
// that. A run in the background (which SIGTTOU would stop) or a terminal
// that is gone is left alone, silently.
void restore_terminal();
