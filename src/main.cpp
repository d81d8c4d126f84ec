#include "child_setup.h"
#include "children.h"
#include "cmdline.h"
#include "supervise.h"

int main(int argc, char** argv) {
    const run_start start = mark_run_start();
    take_supervisor_dispositions();

    const run_settings settings = interpret_command_line(argc, argv);
    const terminal_state terminal = save_terminal();
    const supervised_children children = start_children(settings, start);
    supervise(settings, children, terminal, start);
}
