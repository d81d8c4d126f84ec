// The record appended to errorlogs when the client outlives its limit.
#pragma once

#include <cstddef>

#include "output.h"

inline constexpr const char* INCIDENT_LOG = "errorlogs";

// Run through /bin/sh one after another, while the client still runs: the
// time stamp, the process lines that name sftp, and the closing line.
inline constexpr const char* INCIDENT_COMMANDS[] = {
    "date +%Y%j' '%TZ >> errorlogs",
    "ps | grep sftp >> errorlogs",
    "echo KILLING FTP  >> errorlogs",
};

// Each command must be done RECORD_TIME_LIMIT_MS after the record began,
// less RECORD_COMMAND_RESERVE_MS for every command after it; one started
// after its deadline still gets RECORD_COMMAND_GRACE_MS. What these add up
// to is set out in cut_off.h.
inline constexpr int RECORD_TIME_LIMIT_MS = 26500;
inline constexpr int RECORD_COMMAND_RESERVE_MS = 1500;
inline constexpr int RECORD_COMMAND_GRACE_MS = 500;
// The process that appends the record gives up on a FIFO or device that
// does not take it for APPEND_STREAM_WAIT_MS. The supervisor lets that
// process sleep in the kernel APPEND_TIME_LIMIT_MS: one still asleep then
// is waiting on a hung file system, and is left to go on. The time it waits
// for a CPU does not count (on a loaded machine a new process may wait
// seconds for its first turn), up to APPEND_LOAD_LIMIT_MS in all.
inline constexpr int APPEND_STREAM_WAIT_MS = 1000;
inline constexpr int APPEND_TIME_LIMIT_MS = 5000;
inline constexpr int APPEND_LOAD_LIMIT_MS = 20000;

// The commands write the record here first, in a directory of the run's
// own, so that records of simultaneous timeouts never mix.
inline constexpr char SCRATCH_TEMPLATE[] = "/tmp/cutoffrun-XXXXXX";

struct captured_record {
    char scratch_dir[sizeof SCRATCH_TEMPLATE] = {};  // empty once removed
    // The record as the commands wrote it in the scratch directory, mapped;
    // null when they wrote to errorlogs here themselves, or wrote nothing.
    const char* text = nullptr;
    std::size_t size = 0;
    // What went wrong, to be said once the run's processes have ended.
    held_lines notes;
};

// Runs the commands while the client runs, in a scratch directory under
// /tmp. A scratch record that /tmp did not take whole (a command failed,
// or what it holds is not a record) is given up, and the commands run
// again in the working directory, appending to errorlogs there.
void capture_record(captured_record& record);

// Appends a record captured under /tmp to errorlogs here, in one write,
// from a process of its own: one that sleeps APPEND_TIME_LIMIT_MS in the
// kernel (a hung file system), or does not end within APPEND_LOAD_LIMIT_MS,
// is left to go on, and lands the record when the file system answers.
// Says on standard error what went wrong, and removes the scratch
// directory.
void append_record(captured_record& record);

// When record command `index` of `count`, started at `now`, must be done,
// for a record that began at `record_start` (all in milliseconds).
long long command_deadline_ms(long long record_start, int index, int count, long long now);

// True for a text that is one whole record: a time stamp line first and
// the KILLING FTP line last.
bool is_whole_record(const char* text, std::size_t size);

// Whether a scratch record is appended as it stands: when no command that
// ran to its end failed, and the text is whole or a command was cut short
// (ended at its deadline, or never started), which was said already and
// would only be cut short again in the working directory.
bool use_scratch_record(bool a_command_failed, bool a_command_cut_short, const char* text, std::size_t size);

// Appends data to the file at `path` (created as the shell creates it:
// mode 0666 less the umask), in one write for a regular file, waiting at
// most `time_limit_ms` for a FIFO or device that does not take it. Data that
// would take a regular file beyond the file-size limit is not written at
// all. Returns 0, or the errno of the failure (ETIMEDOUT when the time ran
// out).
int append_to_file(const char* path, const char* data, std::size_t size, int time_limit_ms);

// What a failure of append_to_file means, for the message.
const char* describe_append_failure(int error);
