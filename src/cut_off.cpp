#include "cut_off.h"

#include "supervise.h"

void cut_off(const run_settings& settings, const supervised_children& children, const terminal_state& terminal) {
    captured_record record;
    capture_record(record);
    const bool client_ended = end_run_processes(children.client_pid, children.timer_pid);
    restore_terminal(terminal);
    say(standard_error, "killing sftp\n");
    write_held_lines(standard_error, record.notes);
    if (!client_ended)
        say(standard_error, "sftp (process %d) did not end when killed; it is left to init\n",
            static_cast<int>(children.client_pid));
    append_record(record);
    finish(settings, 1);
}
