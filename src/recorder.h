// The recorder. What it guarantees: nothing the cut-off waits for closes, replaces or exits holding
// a descriptor of the caller's (on a network file system that has stopped answering, every close()
// waits in its flush); nothing standard does, as fork, clone and posix_spawn copy every descriptor,
// and dropping one is a close. So the timer lets go of them as it starts, while they still
// answer, and forks the recorder at the limit, before it ends. The supervisor drives it over a
// socket pair made before the timer; without one (no descriptors to be had, or a timer that could
// not end) the supervisor takes the record itself.
#pragma once

#include <sys/types.h>

#include "incident_log.h"
#include "output.h"
#include "run_cgroup.h"

// Both ends, -1 when no socket pair could be had.
struct recorder_link {
    int supervisor_end = -1;
    int timer_end = -1;
};
recorder_link open_recorder_link();

// In the timer at the limit, just before it ends: forks the recorder and sends the supervisor its
// pid (-1: none). Should the supervisor die before it is done, the recorder ends the run's cgroup.
void leave_recorder(int timer_end, const run_cgroup& cgroup);

struct recorder {
    pid_t pid = -1;  // -1: none, the supervisor takes the record itself
    int link = -1;
};

// Once the timer has ended or been killed: the recorder it left, noted as the supervisor's own.
recorder take_recorder(int supervisor_end);

// The capture by the recorder, bounded as the supervisor's own (bounds.h): the notes, complaints
// and what the lookup found come back, the record stays there. True when there is one to append;
// false, said in the notes, when the recorder did not answer in time (it is ended).
bool capture_by_recorder(const recorder& r, captured_record& record, long long record_start_ms);

// The recorder appends the record, waited for APPEND_WAIT_MS, as append_record.
void append_by_recorder(const recorder& r, held_lines& said);

// At an end in time or from outside: a recorder the timer may have left ends doing nothing.
void dismiss_recorder(int supervisor_end);
