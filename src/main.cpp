#include <signal.h>

#include "children.h"
#include "cmdline.h"
#include "settings.h"
#include "supervise.h"

int main(int argc, char** argv) {
    // With SIGCHLD ignored (a disposition inherited across exec) the kernel
    // reaps the children itself and wait only returns once both have ended,
    // so the limit would never be enforced. The default disposition is also
    // what sftp gets.
    signal(SIGCHLD, SIG_DFL);
    ignore_broken_pipes();

    const run_settings settings = interpret_command_line(argc, argv);
    const supervised_children children = start_children(settings);
    supervise(settings, children);
}
