#include "terminal.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "output.h"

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
    // What sftp wrote goes out under the settings it was written with, as
    // TCSADRAIN would have it; but a terminal stopped with Ctrl-S is waited
    // for OUTPUT_WAIT_MS at most.
    const deadline drained = deadline::in_ms(OUTPUT_WAIT_MS);
    for (int queued = 0; ioctl(STDIN_FILENO, TIOCOUTQ, &queued) == 0 && queued > 0 && !drained.passed();) {
        timespec step{0, 5 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    // Nothing more can be done for a terminal that refuses them.
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal.attributes);
}
