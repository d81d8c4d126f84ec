// Taking the incident record while the client still runs: the three
// commands in a scratch directory of the run's own under /tmp, or in the
// working directory when /tmp does not take it.
//
// Everything that touches /tmp or a PATH entry is done by a helper
// (helper.h) that the supervisor abandons at a deadline, and the commands
// run in children that it kills at theirs: a /tmp, a working directory or
// a PATH entry that stops answering holds up none of the supervisor's own
// calls. The rules:
//  - /tmp: a helper makes the scratch directory; one that has slept
//    TMP_TIME_LIMIT_MS in the kernel (the time it waits for a CPU does not
//    count) means /tmp does not answer, and the record is taken in the
//    working directory, and said so. A second helper reads the record back
//    into memory shared with the supervisor and removes the directory.
//  - PATH: the commands get only the entries that answer (path_probe.h).
//  - The commands' PWD names the scratch directory, or is left out in the
//    working directory, so that the shell never stats the caller's.
#pragma once

#include <sys/types.h>

#include "incident_log.h"

// Runs the commands while the client runs. A scratch record that /tmp did
// not take whole is given up, and the commands run again in the working
// directory, appending to errorlogs there. `client` is never ended with a
// command that missed its deadline.
void capture_record(captured_record& record, pid_t client);
