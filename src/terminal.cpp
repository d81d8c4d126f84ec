#include "terminal.h"

#include <unistd.h>

terminal_state save_terminal() {
    terminal_state terminal;
    terminal.saved = tcgetattr(STDIN_FILENO, &terminal.attributes) == 0;
    return terminal;
}

void restore_terminal(const terminal_state& terminal) {
    if (!terminal.saved) return;
    // Only from the terminal's foreground group: from any other, tcsetattr
    // would stop the whole run with SIGTTOU.
    if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal.attributes);
}
