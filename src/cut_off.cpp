#include "cut_off.h"

#include <cstring>

#include "incident_log.h"

namespace {

// The record's text lives here, outside the stack, from the cut-off to
// the end of the run.
captured_record record;

}  // namespace

int killed_client_wait_ms(bool client_in_exec, bool lookup_skipped_entries) {
    return client_in_exec && lookup_skipped_entries ? KILLED_IN_HUNG_LOOKUP_WAIT_MS : KILLED_CHILD_WAIT_MS;
}

int cut_off(const supervised_children& children, const terminal_state& terminal) {
    capture_record(record);
    // The timer has been reaped: its pid may be another process's by now.
    const int client_wait = killed_client_wait_ms(client_in_exec(), record.lookup_skipped_entries);
    const walk_report walk = end_process_tree(children.client_pid, client_wait);
    restore_terminal(terminal);
    held_lines said;
    hold_line(said, "killing sftp\n");
    hold_line(said, "%.*s", static_cast<int>(record.notes.used), record.notes.text);
    hold_walk_problems(said, walk, children.client_pid);
    append_record(record.text, record.size, said);
    // One batch: the stream waits once, however many lines there are.
    write_held_lines(standard_error, said);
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
