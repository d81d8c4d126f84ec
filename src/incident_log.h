// The incident record. What it guarantees: each record command ends by its deadline with what it
// started, what it printed kept, and the record lands in one write once the run's processes have
// ended, so that records of runs cut off together never mix; nothing standard does, as popen
// waits without a bound and ends nothing the command left running. Each command runs by /bin/sh
// in turn, in / and in a group of its own, its output a pipe read to its deadline.
#pragma once

#include <cstddef>

#include "bounds.h"
#include "append_file.h"
#include "output.h"

inline constexpr const char* INCIDENT_LOG = "errorlogs";

// The time stamp, the process lines that name sftp, the closing line.
inline constexpr const char* INCIDENT_COMMANDS[] = {
    "date +%Y%j' '%TZ",
    "ps | grep sftp",
    "echo KILLING FTP",
};
static_assert(sizeof INCIDENT_COMMANDS / sizeof INCIDENT_COMMANDS[0] == RECORD_COMMAND_COUNT);

// The programs those commands look up on PATH (echo is the shell's).
inline constexpr const char* INCIDENT_PROGRAMS[] = {"date", "ps", "grep"};
inline constexpr int INCIDENT_PROGRAM_COUNT = sizeof INCIDENT_PROGRAMS / sizeof INCIDENT_PROGRAMS[0];

// The commands' output kept (a listing of some 10000 sftp processes); more is read and dropped.
inline constexpr std::size_t RECORD_TEXT_LIMIT = 1u << 20;

// Too large for the stack: only ever static and constinit, in .bss, untouched until a cut-off.
struct captured_record {
    char text[RECORD_TEXT_LIMIT] = {};
    std::size_t size = 0;
    bool lookup_skipped_entries = false;  // a PATH entry did not answer the lookup (path_lookup.h)
    held_lines notes;                     // to be said once the run's processes have ended
    held_lines complaints;                // the shells' standard error, where it was kept for them
};

// Runs the commands, deadlines from `record_start_ms`, until `abandon_fd` (-1: none) is readable:
// the record is no longer wanted. A shell that has not reached its program by its deadline is
// stuck closing or replacing a descriptor it was given, as every later one would be: none starts.
void capture_record(captured_record& record, long long record_start_ms, int abandon_fd = -1);

// When command `index`, started at `now`, must be done (bounds.h); all in milliseconds.
long long command_deadline_ms(long long record_start, int index, long long now);

// Up to the end of the last whole line (one cut by a deadline or limit would run into the next).
std::size_t whole_lines(const char* text, std::size_t size);

// Appends by a process of its own, waited for NEW_PROCESS_START_WAIT_MS + APPEND_WAIT_MS from the
// fork, then left to land it when the file system answers (nothing standard bounds an open or a
// write there). What went wrong goes to `said`; an empty record is not appended.
void append_record(const char* text, std::size_t size, held_lines& said);

enum class append_outcome {
    appended,
    failed,      // `error` says why
    unknown,     // its answer could not be read (`error`)
    late,        // not done in time: the appender goes on alone
    no_process,  // no appender could be started (`error`): nothing was written
};

struct append_report {
    append_outcome outcome = append_outcome::no_process;
    int error = 0;
    pid_t appender = -1;
};

void hold_append_report(held_lines& said, const append_report& report);
