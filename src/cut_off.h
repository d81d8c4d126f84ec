// What happens when the timer ends first: the client has outlived its
// limit.
#pragma once

#include <iterator>

#include "children.h"
#include "incident_log.h"
#include "output.h"
#include "process_tree.h"
#include "settings.h"
#include "terminal.h"

// The cut-off, in this order:
//  1. capture the record while the client still runs;
//  2. end everything the run started (end_run_processes);
//  3. give the terminal back;
//  4. "killing sftp", then whatever went wrong;
//  5. append the record to errorlogs;
//  6. exit with 1.
// Before step 2 only the record's commands touch a file system or a
// stream (their complaints), each by its deadline; every step has a
// bound. The bounds, after the timer has ended:
//  - Capture. Command i of three must be done by RECORD_TIME_LIMIT_MS less
//    RECORD_COMMAND_RESERVE_MS for each command after it: the stamp by
//    23.5 s, the listing by 25 s, the closing line by 26.5 s. (200 timeouts
//    at once on two cores took up to 22 s: each ps lists every process of
//    them all.) A command still running then is ended with what it started
//    (TREE_END_TIME_LIMIT_MS), and one started after its deadline still gets
//    RECORD_COMMAND_GRACE_MS; the reserve covers both, so a stuck command
//    costs the next one nothing. When /tmp did not take the record, the
//    commands run again in the working directory, by the same deadlines:
//    three more commands past their deadlines at worst.
inline constexpr int CAPTURE_BOUND_MS =
    RECORD_TIME_LIMIT_MS + TREE_END_TIME_LIMIT_MS +
    static_cast<int>(std::size(INCIDENT_COMMANDS)) * (RECORD_COMMAND_GRACE_MS + TREE_END_TIME_LIMIT_MS);
//  - Ending the run's processes: one walk, FREEZE_TIME_LIMIT_MS to stop
//    them all, then KILLED_CHILD_WAIT_MS for the client to die. A process
//    stuck in the kernel is then left to init, and said so.
inline constexpr int PROCESSES_ENDED_BOUND_MS = CAPTURE_BOUND_MS + FREEZE_TIME_LIMIT_MS + KILLED_CHILD_WAIT_MS;
//  - The terminal's output drains for at most OUTPUT_WAIT_MS, standard error
//    and standard output each wait OUTPUT_WAIT_MS at most once, and the
//    appender may sleep APPEND_TIME_LIMIT_MS in the kernel; however long it
//    waits for a CPU, it is waited for APPEND_LOAD_LIMIT_MS at most.
inline constexpr int RUN_END_BOUND_MS = PROCESSES_ENDED_BOUND_MS + 3 * OUTPUT_WAIT_MS + APPEND_LOAD_LIMIT_MS;

[[noreturn]] void cut_off(const run_settings& settings, const supervised_children& children,
                          const terminal_state& terminal);
