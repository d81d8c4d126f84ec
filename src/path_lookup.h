// Looking the record's programs up on PATH before its commands run, so
// that an entry that does not answer costs one wait in a cut-off, not one
// a command (the shell's own search cannot be abandoned). A process of its
// own looks them up in the entries in order, from / as the shells will,
// until each is found, with a step after each entry; an entry it has not
// left PATH_ENTRY_WAIT_MS after its last step is left out of the commands'
// PATH, and a new lookup goes on after it for what is still missing.
#pragma once

#include "bounds.h"

inline constexpr int MOST_SKIPPED_ENTRIES = LOOKUP_TIME_LIMIT_MS / PATH_ENTRY_WAIT_MS + 1;

struct path_lookup {
    int skipped[MOST_SKIPPED_ENTRIES];  // indices of the entries that did not answer, in order
    int skipped_count = 0;
};

// Until LOOKUP_TIME_LIMIT_MS after `record_start_ms`; without a process,
// nothing is left out.
path_lookup look_up_record_programs(long long record_start_ms);

// `path` (PATH's value) without the skipped entries, edited in place.
// Async-signal-safe: the shells call it on their copy of the environment.
void leave_out_skipped(char* path, const path_lookup& lookup);
