// What happens when the timer ends first: the client has outlived its
// limit.
#pragma once

#include "children.h"
#include "output.h"
#include "process_tree.h"
#include "terminal.h"

// In order: capture the record while the client still runs; end
// everything the run started; give the terminal back; append the record;
// say "killing sftp" and whatever went wrong, in one batch. Returns the
// run's status, 1. Each step is bounded (bounds.h).
int cut_off(const supervised_children& children, const terminal_state& terminal);

// How long a killed client is waited for (bounds.h): less only when it is
// stuck in its PATH lookup on an entry the record's lookup found hung.
int killed_client_wait_ms(bool client_in_exec, bool lookup_skipped_entries);

// What the walk could not do, as lines to be said after the kill.
void hold_walk_problems(held_lines& lines, const walk_report& walk, pid_t client);
