// Looking the record's programs up on PATH before its commands run. What it guarantees: an entry
// that does not answer costs a cut-off one bounded wait, not one per command; nothing standard
// does, as a shell's own search cannot be abandoned. A process of its own searches the entries in
// order until each program is found, from / as the shells will, with a step after each; an entry
// it has not left PATH_ENTRY_WAIT_MS after its last step is left out of the commands' PATH, and a
// new lookup goes on after it for the rest.
#pragma once

#include "bounds.h"

inline constexpr int MOST_SKIPPED_ENTRIES = LOOKUP_TIME_LIMIT_MS / PATH_ENTRY_WAIT_MS + 1;

struct path_lookup {
    int skipped[MOST_SKIPPED_ENTRIES];  // indices of the entries that did not answer, in order
    int skipped_count = 0;
};

// Until LOOKUP_TIME_LIMIT_MS after `record_start_ms`; without a process, nothing is left out.
path_lookup look_up_record_programs(long long record_start_ms);

// `path` (PATH's value) less the skipped entries, in place; async-signal-safe: shells call it.
void leave_out_skipped(char* path, const path_lookup& lookup);
