// Every time limit of a run, and what they add up to after the limit has
// passed. Nothing here depends on the modules that keep these limits; the
// README and the man page quote the figures.
#pragma once

#include "incident_commands.h"

// One line for standard output or standard error may wait this long for
// its stream (a pipe nobody reads, a terminal stopped with Ctrl-S); a line
// not taken by then is dropped, or left to its helper for a file or a
// device, and the stream is given up, so that nothing more is written to
// it.
inline constexpr int OUTPUT_WAIT_MS = 1000;

// Each record command must be done RECORD_TIME_LIMIT_MS after the record
// began, less RECORD_COMMAND_RESERVE_MS for every command after it; one
// started after its deadline still gets RECORD_COMMAND_GRACE_MS. 200
// timeouts at once on two cores took up to 27 s once their scratch
// directories were made at once (on a memory file system): each ps lists
// every process of them all, all of them side by side.
inline constexpr int RECORD_TIME_LIMIT_MS = 35000;
inline constexpr int RECORD_COMMAND_RESERVE_MS = 1500;
inline constexpr int RECORD_COMMAND_GRACE_MS = 500;

// Ending a tree of processes: SIGKILL cannot end a process in
// uninterruptible sleep (a write to a hung file system) until it wakes, so
// the walk and the deaths it waits for are bounded by this.
inline constexpr int DEATH_TIME_LIMIT_MS = 500;
inline constexpr int TREE_END_TIME_LIMIT_MS = DEATH_TIME_LIMIT_MS;
// The supervisor's own client once killed: on a loaded machine a killed
// process may take seconds to be run to its end, most of them asleep on
// kernel locks that processes waiting for a CPU hold; one not ended by then
// is stuck, and is left to init. One killed before it had exec'd sftp is
// in a PATH lookup: one that has slept KILLED_CHILD_ASLEEP_MS in the kernel
// since the kill is stuck in a PATH entry that does not answer, the lookups
// have already waited for it, and it is left to init then.
inline constexpr int KILLED_CHILD_WAIT_MS = 5000;
inline constexpr int KILLED_CHILD_ASLEEP_MS = 2500;

// Work on /tmp and lookups in PATH entries are done by helpers that the
// supervisor abandons: /tmp that has kept a helper asleep in the kernel
// TMP_TIME_LIMIT_MS does not answer, nor does a PATH entry after
// PATH_ENTRY_TIME_LIMIT_MS. A healthy /tmp on a busy disk keeps helpers
// asleep on its locks for seconds. A PATH entry gets less: one skipped
// wrongly only goes unsearched by the record's commands, and a client
// stuck in it is waited for after the lookups. The time a helper waits for
// a CPU does not count (new processes waited up to 1.5 s for their first
// turn), up to HELPER_LOAD_LIMIT_MS in all for what is done before the
// commands, and as much again for reading the record back.
inline constexpr int TMP_TIME_LIMIT_MS = 5000;
inline constexpr int PATH_ENTRY_TIME_LIMIT_MS = 3000;
inline constexpr int HELPER_LOAD_LIMIT_MS = 20000;

// The process that appends the record gives up on a FIFO or device that
// does not take it within APPEND_STREAM_WAIT_MS. The supervisor lets that
// process sleep in the kernel APPEND_TIME_LIMIT_MS: one still asleep then
// is waiting on a hung file system, and is left to go on. The time it waits
// for a CPU does not count (on a loaded machine a new process may wait
// seconds for its first turn), up to APPEND_LOAD_LIMIT_MS in all.
inline constexpr int APPEND_STREAM_WAIT_MS = 1000;
inline constexpr int APPEND_TIME_LIMIT_MS = 5000;
inline constexpr int APPEND_LOAD_LIMIT_MS = 20000;

// What a cut-off adds up to, counted from the limit:
//  - Capture. The first scratch directory and the PATH lookups are done
//    within HELPER_LOAD_LIMIT_MS, before the first command's deadline. The
//    last command is done by RECORD_TIME_LIMIT_MS, or ended with what it
//    started within TREE_END_TIME_LIMIT_MS; the reserve covers a command
//    started late or ended, so a stuck command costs the next one nothing.
//    Reading the record back, and the later places' directories, take
//    HELPER_LOAD_LIMIT_MS at most in all. When a place did not take the
//    record, the commands run again in the next by the same deadlines, and
//    at last in the working directory appending themselves: three more
//    commands past their deadlines for each place at worst.
inline constexpr int SCRATCH_PLACE_COUNT = 3;
inline constexpr int CAPTURE_BOUND_MS =
    RECORD_TIME_LIMIT_MS + TREE_END_TIME_LIMIT_MS + HELPER_LOAD_LIMIT_MS +
    SCRATCH_PLACE_COUNT * INCIDENT_COMMAND_COUNT * (RECORD_COMMAND_GRACE_MS + TREE_END_TIME_LIMIT_MS);
static_assert(HELPER_LOAD_LIMIT_MS < RECORD_TIME_LIMIT_MS - (INCIDENT_COMMAND_COUNT - 1) * RECORD_COMMAND_RESERVE_MS,
              "the helpers before the commands are done by the first command's deadline");
static_assert(RECORD_COMMAND_RESERVE_MS >= RECORD_COMMAND_GRACE_MS + TREE_END_TIME_LIMIT_MS,
              "a command started late or ended must not eat into the next one's time");
//  - The run's processes: the walk, then the client's death.
inline constexpr int PROCESSES_ENDED_BOUND_MS = CAPTURE_BOUND_MS + KILLED_CHILD_WAIT_MS;
static_assert(DEATH_TIME_LIMIT_MS <= KILLED_CHILD_WAIT_MS, "the walk ends within the client's wait");
//  - The terminal's output drains for at most OUTPUT_WAIT_MS; standard
//    error and standard output each wait once, OUTPUT_WAIT_MS asleep and
//    HELPER_LOAD_LIMIT_MS in all at most; the appender is waited for
//    APPEND_LOAD_LIMIT_MS at most.
inline constexpr int RUN_END_BOUND_MS =
    PROCESSES_ENDED_BOUND_MS + OUTPUT_WAIT_MS + 2 * HELPER_LOAD_LIMIT_MS + APPEND_LOAD_LIMIT_MS;
static_assert(APPEND_TIME_LIMIT_MS <= APPEND_LOAD_LIMIT_MS, "sleep is part of the appender's whole wait");

// The figures the README and the man page give.
static_assert(CAPTURE_BOUND_MS == 64500 && PROCESSES_ENDED_BOUND_MS == 69500 && RUN_END_BOUND_MS == 130500);
