// Which entries of the caller's PATH answer, for the record's commands.
//
// A helper (helper.h) looks up the commands' programs in each entry in
// turn; an entry it has slept PATH_ENTRY_TIME_LIMIT_MS in (a file system
// that stops answering) does not answer, and the helper starts again
// after it. The commands get a PATH without the entries that did not
// answer, so that their shell's lookups never wait on one.
#pragma once

#include "clock.h"

// The PATH entries looked at; the later ones are left out.
inline constexpr int MAX_PATH_ENTRIES = 2048;

// What the helper tells the supervisor, in memory they share (anonymous
// and shared).
struct path_answers {
    volatile int probed;  // entries looked at so far
    volatile char answered[MAX_PATH_ENTRIES];
};

// The caller's PATH less the entries that did not answer by
// `at_the_latest`, as "PATH=..." (from malloc); null to keep the caller's
// (there is none, or it could not be looked at).
char* answering_path(path_answers& answers, deadline at_the_latest);
