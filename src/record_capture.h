// Taking the incident record while the client still runs: the three
// commands in a scratch directory of the run's own, in the first place
// that gives one (incident_log.h), or in the working directory, appending
// themselves, where none does.
//
// Everything that touches a scratch place or a PATH entry is done by a
// helper (helper.h) that the supervisor abandons at a deadline, and the
// commands run in children that it kills at theirs: a place or a PATH
// entry that stops answering holds up none of the supervisor's own calls.
// The rules:
//  - A helper makes the scratch directory; one that has slept
//    TMP_TIME_LIMIT_MS in the kernel (the time it waits for a CPU does not
//    count) means the place does not answer, and the next is tried; the
//    helper goes on, and if it has finished by the time the record is
//    taken, the place was slow, and nothing is said of it. A second helper
//    reads the record back into memory shared with the supervisor and
//    removes the directory.
//  - PATH: the commands get only the entries that answer (path_probe.h).
//  - The commands' PWD names the scratch directory, or is left out in the
//    working directory, so that the shell never stats the caller's.
#pragma once

#include <sys/types.h>

#include "incident_log.h"

// Runs the commands while the client runs. A scratch record that a place
// did not take whole is given up, and the commands run again in the next.
// `client` is never ended with a command that missed its deadline.
void capture_record(captured_record& record, pid_t client);
