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

// The three commands together may take this long; a command started after
// that still gets RECORD_COMMAND_GRACE_MS. A command still running at the
// end of its time is ended, with everything it started.
inline constexpr int RECORD_TIME_LIMIT_MS = 15000;
inline constexpr int RECORD_COMMAND_GRACE_MS = 1000;
// Appending the finished record may take this long (a FIFO whose reader
// has stopped reading).
inline constexpr int APPEND_TIME_LIMIT_MS = 2000;
// A record is appended in one write when it is no longer than this (in
// practice always); a longer one goes in pieces of this size.
inline constexpr std::size_t RECORD_BUFFER_SIZE = 1024 * 1024;
// The commands write the record here first, in a directory of the run's
// own, so that records of simultaneous timeouts never mix.
inline constexpr char SCRATCH_TEMPLATE[] = "/tmp/cutoffrun-XXXXXX";

// How long a record command may run, started at `now`, when the record as
// a whole must be done by `deadline` (both in milliseconds).
long long command_time_limit_ms(long long now, long long deadline);

// Appends data to the file at `path` (created as the shell creates it:
// mode 0666 less the umask), in one write for a regular file, waiting at
// most `time_limit_ms` for a FIFO or device that does not take it. Returns
// 0, or the errno of the failure (ETIMEDOUT when the time ran out).
int append_to_file(const char* path, const char* data, std::size_t size, int time_limit_ms);

// What a failure of append_to_file means, for the message.
const char* describe_append_failure(int error);

// Appends one record to errorlogs in the working directory. Whatever the
// commands or the file do, it returns within about 20 seconds; what went
// wrong is said on standard error, and the kill still follows.
void record_incident();
