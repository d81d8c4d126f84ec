// The record appended to errorlogs when the client outlives its limit.
#pragma once

#include <cstddef>

// Run through /bin/sh one after another, while the client still runs: the
// time stamp, the process lines that name sftp, and the closing line.
inline constexpr const char* INCIDENT_COMMANDS[] = {
    "date +%Y%j' '%TZ >> errorlogs",
    "ps | grep sftp >> errorlogs",
    "echo KILLING FTP  >> errorlogs",
};

// The three commands together may take RECORD_TIME_LIMIT_MS, and each must
// be done by then less RECORD_COMMAND_RESERVE_MS for every command after it:
// the time stamp by 23.5 s, the listing by 25 s, the closing line by 26.5 s.
// A slow listing (200 timeouts at once on two cores take up to 22 s: each
// ps lists every process of them all) thus still leaves the closing line
// its time. A command still running at its deadline is ended with
// everything it started, which costs at most the freeze and death limits of
// process_tree.h (a second); a command started after its deadline still
// gets RECORD_COMMAND_GRACE_MS. The reserve covers both, so even with every
// command stuck each one ends by its own deadline plus a second. Appending
// the finished record may take APPEND_TIME_LIMIT_MS (a FIFO whose reader
// has stopped reading). So however the commands and the file behave, the
// record is over within 26.5 + 1 + 1 = 28.5 s, and the client's tree is
// dead at most a second later.
inline constexpr int RECORD_TIME_LIMIT_MS = 26500;
inline constexpr int RECORD_COMMAND_RESERVE_MS = 1500;
inline constexpr int RECORD_COMMAND_GRACE_MS = 500;
inline constexpr int APPEND_TIME_LIMIT_MS = 1000;
// A record is appended in one write when it is no longer than this (in
// practice always); a longer one goes in pieces of this size.
inline constexpr std::size_t RECORD_BUFFER_SIZE = 1024 * 1024;
// The commands write the record here first, in a directory of the run's
// own, so that records of simultaneous timeouts never mix.
inline constexpr char SCRATCH_TEMPLATE[] = "/tmp/cutoffrun-XXXXXX";

// When record command `index` of `count`, started at `now`, must be done,
// for a record that began at `record_start` (all in milliseconds).
long long command_deadline_ms(long long record_start, int index, int count, long long now);

// Appends data to the file at `path` (created as the shell creates it:
// mode 0666 less the umask), in one write for a regular file, waiting at
// most `time_limit_ms` for a FIFO or device that does not take it. Returns
// 0, or the errno of the failure (ETIMEDOUT when the time ran out).
int append_to_file(const char* path, const char* data, std::size_t size, int time_limit_ms);

// What a failure of append_to_file means, for the message.
const char* describe_append_failure(int error);

// Appends one record to errorlogs in the working directory. Whatever the
// commands or the file do, it returns in bounded time (above); what went
// wrong is said on standard error, and the kill still follows.
void record_incident();
