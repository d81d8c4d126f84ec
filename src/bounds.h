// Every time limit of a run, and what they add up to after the limit has
// passed. All are wall-clock, on the monotonic clock (clock.h). Nothing
// here depends on the modules that keep these limits; the README and the
// man page quote the figures.
#pragma once

// A process the supervisor forks (a writer, the record's lookup) may wait
// its turn for a CPU before its first step, which says nothing of what it
// is to wait on: its own bound counts from that step, and the wait for it
// from its start, up to this.
inline constexpr int NEW_PROCESS_START_WAIT_MS = 10000;

// Standard output and standard error each wait this long in all, over the
// whole run, for their batches (a pipe nobody reads, a terminal stopped
// with Ctrl-S, a file on a file system that stops answering); a stream
// whose batch is not taken in time is given up, and its writer left to
// land the batch when the stream takes it.
inline constexpr int OUTPUT_WAIT_MS = 1000;

// The record's programs are looked up on PATH, in order, before the
// commands run: an entry that has not answered PATH_ENTRY_WAIT_MS after the
// lookup's last step is left out of the commands' PATH, and the lookup goes
// on after it, until LOOKUP_TIME_LIMIT_MS after the record began.
inline constexpr int PATH_ENTRY_WAIT_MS = 3000;
inline constexpr int LOOKUP_TIME_LIMIT_MS = 10000;

// Each record command must be done RECORD_TIME_LIMIT_MS after the record
// began, less RECORD_COMMAND_RESERVE_MS for every command after it; one
// started after its deadline still gets RECORD_COMMAND_GRACE_MS. A command
// ended at its deadline (its process group killed) is waited for
// GROUP_END_WAIT_MS at most.
inline constexpr int RECORD_TIME_LIMIT_MS = 35000;
inline constexpr int RECORD_COMMAND_RESERVE_MS = 1500;
inline constexpr int RECORD_COMMAND_GRACE_MS = 500;
inline constexpr int GROUP_END_WAIT_MS = 500;
inline constexpr int RECORD_COMMAND_COUNT = 3;
static_assert(LOOKUP_TIME_LIMIT_MS + NEW_PROCESS_START_WAIT_MS <
                  RECORD_TIME_LIMIT_MS - (RECORD_COMMAND_COUNT - 1) * RECORD_COMMAND_RESERVE_MS,
              "the lookup is done by the first command's deadline");
static_assert(RECORD_COMMAND_RESERVE_MS >= RECORD_COMMAND_GRACE_MS + GROUP_END_WAIT_MS,
              "a command started late or ended must not eat into the next one's time");

// Ending the run's processes. SIGKILL cannot end a process in
// uninterruptible sleep (a write to a hung file system) until it wakes, so
// the walk and the deaths it waits for are bounded by DEATH_TIME_LIMIT_MS.
// The client itself gets KILLED_CHILD_WAIT_MS, however long it sleeps in
// the kernel on the way out: on a loaded machine a killed process may wait
// seconds on locks that processes waiting for a CPU hold. A client killed
// while still in its PATH lookup, when the record's lookup found an entry
// that does not answer, is stuck in that entry: it gets
// KILLED_IN_HUNG_LOOKUP_WAIT_MS. One not ended by then is left to init.
inline constexpr int DEATH_TIME_LIMIT_MS = 500;
inline constexpr int KILLED_CHILD_WAIT_MS = 5000;
inline constexpr int KILLED_IN_HUNG_LOOKUP_WAIT_MS = 1000;
static_assert(DEATH_TIME_LIMIT_MS <= KILLED_IN_HUNG_LOOKUP_WAIT_MS, "the walk ends within the client's wait");

// The record's writer gives up on a FIFO or device that does not take it
// within APPEND_STREAM_WAIT_MS; the supervisor waits APPEND_WAIT_MS for it
// (a working directory on a file system that stops answering), and then
// leaves it to land the record when the file system answers.
inline constexpr int APPEND_STREAM_WAIT_MS = 1000;
inline constexpr int APPEND_WAIT_MS = 5000;
static_assert(APPEND_STREAM_WAIT_MS < APPEND_WAIT_MS, "a FIFO's answer comes within the append's wait");

// What a cut-off adds up to, counted from the limit:
//  - Capture: the lookup is done before the first command's deadline; the
//    last command is done by RECORD_TIME_LIMIT_MS, or ended with its group
//    within GROUP_END_WAIT_MS.
inline constexpr int CAPTURE_BOUND_MS = RECORD_TIME_LIMIT_MS + GROUP_END_WAIT_MS;
//  - The run's processes: the walk, within the client's death.
inline constexpr int PROCESSES_ENDED_BOUND_MS = CAPTURE_BOUND_MS + KILLED_CHILD_WAIT_MS;
//  - The end: the terminal's output drains for OUTPUT_WAIT_MS at most; the
//    record's writer, one batch for standard error and one for the trace's
//    last line each wait for their start and then for their bound.
inline constexpr int RUN_END_BOUND_MS = PROCESSES_ENDED_BOUND_MS + OUTPUT_WAIT_MS +
                                        (NEW_PROCESS_START_WAIT_MS + APPEND_WAIT_MS) +
                                        2 * (NEW_PROCESS_START_WAIT_MS + OUTPUT_WAIT_MS);

// The figures the README and the man page give.
static_assert(CAPTURE_BOUND_MS == 35500 && PROCESSES_ENDED_BOUND_MS == 40500 && RUN_END_BOUND_MS == 78500);
