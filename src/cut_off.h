// What happens when the timer ends first: the client has outlived its
// limit.
#pragma once

#include "children.h"
#include "output.h"
#include "process_tree.h"
#include "terminal.h"

// The cut-off, in this order:
//  1. capture the record while the client still runs;
//  2. end everything the run started (end_run_processes);
//  3. give the terminal back;
//  4. append the record to errorlogs;
//  5. "killing sftp", then whatever went wrong, in one batch.
// Returns the run's status, 1. Each step is bounded; bounds.h sets out
// what they add up to.
int cut_off(const supervised_children& children, const terminal_state& terminal);

// How long a killed client is waited for (bounds.h): less only when it was
// still in its PATH lookup and the record's lookup found an entry that
// does not answer, in which it is stuck.
int killed_client_wait_ms(bool client_in_exec, bool lookup_skipped_entries);

// What the walk could not do, as lines to be said after the kill.
void hold_walk_problems(held_lines& lines, const walk_report& walk, pid_t client);
