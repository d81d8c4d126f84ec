#include "terminal.h"

#include <termios.h>
#include <unistd.h>

namespace {

termios saved;
bool have_saved = false;

}  // namespace

void save_terminal() { have_saved = tcgetattr(STDIN_FILENO, &saved) == 0; }

void restore_terminal() {
    if (!have_saved) return;
    // Only from the terminal's foreground group: from any other, tcsetattr
    // would stop the whole run with SIGTTOU.
    if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
}
