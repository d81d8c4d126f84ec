// Every time limit of a run, and what they add up to past the limit. All
// are wall-clock, on the monotonic clock (clock.h). The README and the man
// page quote the figures.
#pragma once

// A forked process's bound counts from its first step, waited for this long:
// until then it may only be waiting for a CPU, which says nothing of a hang.
inline constexpr int NEW_PROCESS_START_WAIT_MS = 10000;

// At the end, each of the run's writers (run_writer.h) is waited for this
// long, from its first step, to have written every line it was given.
inline constexpr int OUTPUT_WAIT_MS = 1000;

// The record's lookup: an entry not left this long after its last step
// does not answer; it ends by LOOKUP_TIME_LIMIT_MS after the record began.
inline constexpr int PATH_ENTRY_WAIT_MS = 3000;
inline constexpr int LOOKUP_TIME_LIMIT_MS = 9000;

// Record command i must be done RECORD_COMMAND_DEADLINES_MS[i] after the
// record began; one started past its deadline still gets RECORD_COMMAND_GRACE_MS;
// one ended at it, with its process group, is waited for GROUP_END_WAIT_MS more.
// The closing line's slot is longest: it starts as the listings of simultaneous
// cut-offs are ended together, and its shell must get a CPU on a machine they
// starve. The stamp's deadline leaves a second of the first 20 for the kill: if
// the caller's standard output hung before the run, no shell starts and the
// client is killed as the stamp is given up.
inline constexpr int RECORD_COMMAND_COUNT = 3;
inline constexpr int RECORD_COMMAND_DEADLINES_MS[RECORD_COMMAND_COUNT] = {19000, 30000, 45000};
inline constexpr int RECORD_TIME_LIMIT_MS = RECORD_COMMAND_DEADLINES_MS[RECORD_COMMAND_COUNT - 1];
inline constexpr int RECORD_COMMAND_GRACE_MS = 500;
inline constexpr int GROUP_END_WAIT_MS = 500;
static_assert(LOOKUP_TIME_LIMIT_MS + NEW_PROCESS_START_WAIT_MS <= RECORD_COMMAND_DEADLINES_MS[0],
              "the lookup is done by the first command's deadline");
static_assert(RECORD_COMMAND_DEADLINES_MS[1] - RECORD_COMMAND_DEADLINES_MS[0] >= RECORD_COMMAND_GRACE_MS + GROUP_END_WAIT_MS &&
                  RECORD_COMMAND_DEADLINES_MS[2] - RECORD_COMMAND_DEADLINES_MS[1] >= RECORD_COMMAND_GRACE_MS + GROUP_END_WAIT_MS,
              "a command started late or ended must not eat into the next one's time");

// SIGKILL cannot end a process asleep in the kernel (a write to a hung file
// system) until it wakes, and under load a killed process may wait seconds on
// locks. So the walk and the deaths it waits for take DEATH_TIME_LIMIT_MS at
// most; the client KILLED_CHILD_WAIT_MS, or KILLED_IN_HUNG_LOOKUP_WAIT_MS when
// killed in its PATH lookup on an entry the record's lookup found hung. One
// not ended by then is left to init.
inline constexpr int DEATH_TIME_LIMIT_MS = 500;
// Then what the run's cgroup still holds (a helper the client detached, at
// an end in time; a process stuck in the kernel) is moved out and the cgroup
// removed, for RUN_CGROUP_REMOVE_WAIT_MS at most.
inline constexpr int RUN_CGROUP_REMOVE_WAIT_MS = DEATH_TIME_LIMIT_MS;

// At the limit the timer forks the recorder and ends; the supervisor, which
// knows the limit too, gives it this long before killing it, so a timer that
// cannot end (stopped, starved of a CPU) defers the cut-off this much at most.
inline constexpr int TIMER_END_WAIT_MS = 500;
inline constexpr int KILLED_CHILD_WAIT_MS = 10000;
inline constexpr int KILLED_IN_HUNG_LOOKUP_WAIT_MS = 1000;
static_assert(DEATH_TIME_LIMIT_MS <= KILLED_IN_HUNG_LOOKUP_WAIT_MS, "the walk ends within the client's wait");

// The record's writer gives a FIFO or device APPEND_STREAM_WAIT_MS; the
// supervisor waits APPEND_WAIT_MS for the writer.
inline constexpr int APPEND_STREAM_WAIT_MS = 1000;
inline constexpr int APPEND_WAIT_MS = 5000;
static_assert(APPEND_STREAM_WAIT_MS < APPEND_WAIT_MS, "a FIFO's answer comes within the append's wait");

// A cut-off, from the limit: the record's commands and the last one's group;
// the client's death, within which the walk ends; then the cgroup's removal,
// the terminal's drain, the record's append and the landing of the run's two
// writers (standard error's, standard output's), each with its start.
inline constexpr int CAPTURE_BOUND_MS = RECORD_TIME_LIMIT_MS + GROUP_END_WAIT_MS;
inline constexpr int PROCESSES_ENDED_BOUND_MS = CAPTURE_BOUND_MS + KILLED_CHILD_WAIT_MS;
inline constexpr int RUN_END_BOUND_MS = PROCESSES_ENDED_BOUND_MS + RUN_CGROUP_REMOVE_WAIT_MS + OUTPUT_WAIT_MS +
                                        (NEW_PROCESS_START_WAIT_MS + APPEND_WAIT_MS) +
                                        2 * (NEW_PROCESS_START_WAIT_MS + OUTPUT_WAIT_MS);
static_assert(CAPTURE_BOUND_MS == 45500 && PROCESSES_ENDED_BOUND_MS == 55500 && RUN_END_BOUND_MS == 94000);
