#include "cut_off.h"

#include <cstring>

#include "helper.h"
#include "incident_log.h"
#include "record_capture.h"

int cut_off(const supervised_children& children, const terminal_state& terminal) {
    descriptor_room room;
    captured_record record;
    capture_record(record, children.client_pid);
    // The timer has been reaped: its pid may be another process's by now.
    const walk_report walk = end_run_processes(children.client_pid, -1, client_in_exec());
    restore_terminal(terminal);
    // One write: the stream waits once, however many lines there are.
    held_lines said;
    hold_line(said, "killing sftp\n");
    hold_line(said, "%.*s", static_cast<int>(record.notes.used), record.notes.text);
    hold_walk_problems(said, walk, children.client_pid);
    write_held_lines(standard_error, said);
    append_record(record);
    sweep_dead_scratch_dirs();
    return 1;
}

void hold_walk_problems(held_lines& lines, const walk_report& walk, pid_t client) {
    if (walk.not_adopted_error != 0 && !walk.no_proc)
        hold_line(lines, "sftp's detached processes cannot be followed here (%s): its tree was ended as far as /proc shows it\n",
                  std::strerror(walk.not_adopted_error));
    if (walk.no_proc)
        hold_line(lines, "no /proc to follow sftp's processes by: only sftp itself was killed\n");
    else if (walk.unfollowed_error != 0)
        hold_line(lines, "some of sftp's processes could not be followed: %s\n", std::strerror(walk.unfollowed_error));
    if (!walk.root_died)
        hold_line(lines, "sftp (process %d) did not end when killed; it is left to init\n", static_cast<int>(client));
}
