// Looking the record's programs up on PATH before its commands run, so
// that an entry that does not answer (on a file system that stops
// answering) costs one wait in a cut-off, not one for every command.
//
// A process of its own looks date, ps and grep up in the caller's PATH
// entries in order, from / as the commands' shells will, until each has
// been found: the entries after that are never touched, as the shells
// would not touch them. It says so on a pipe after every entry; one it has
// not left PATH_ENTRY_WAIT_MS after its last step does not answer, and is
// left out of the commands' PATH, and a new lookup goes on after it.
#pragma once

#include "bounds.h"

inline constexpr int MOST_SKIPPED_ENTRIES = LOOKUP_TIME_LIMIT_MS / PATH_ENTRY_WAIT_MS + 1;

struct path_lookup {
    int skipped[MOST_SKIPPED_ENTRIES];  // indices of the entries that did not answer, in order
    int skipped_count = 0;
};

// Looks the programs up, until LOOKUP_TIME_LIMIT_MS after `record_start_ms`
// at the latest. Where no process can be had, nothing is left out.
path_lookup look_up_record_programs(long long record_start_ms);

// `path` (the value of PATH) without the skipped entries, edited in place.
// Async-signal-safe: the record's shells call it on their copy of the
// environment.
void leave_out_skipped(char* path, const path_lookup& lookup);
