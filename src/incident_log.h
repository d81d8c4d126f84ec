// The incident record: what the record's commands print while the client
// still runs, appended to errorlogs in one write once the run's processes
// have ended, so that records of runs cut off at the same moment never mix.
// Each command runs through /bin/sh in turn, in / and in a process group
// of its own, its standard output a pipe read until its deadline; one
// running then is ended with its group, and what it printed stays (popen
// would wait without a bound, and end nothing the command left running).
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

// The programs those command lines look up on PATH (echo is the shell's).
inline constexpr const char* INCIDENT_PROGRAMS[] = {"date", "ps", "grep"};
inline constexpr int INCIDENT_PROGRAM_COUNT = sizeof INCIDENT_PROGRAMS / sizeof INCIDENT_PROGRAMS[0];

// What is kept of the commands' output (a listing of some ten thousand
// sftp processes); what comes past it is read and dropped.
inline constexpr std::size_t RECORD_TEXT_LIMIT = 1u << 20;

// Only ever static, and zero when the program starts (constant-initialized,
// in .bss): nothing of it is touched until a cut-off.
struct captured_record {
    char text[RECORD_TEXT_LIMIT] = {};
    std::size_t size = 0;
    bool lookup_skipped_entries = false;  // a PATH entry did not answer the lookup (path_lookup.h)
    held_lines notes;                     // to be said once the run's processes have ended
    held_lines complaints;                // the shells' standard error, where it was kept for them
};

// Runs the commands, their deadlines counted from `record_start_ms`, until
// `abandon_fd` (-1: none) is readable: the record is no longer wanted. The
// record is empty where none printed anything. A command whose shell has
// not reached its program by its deadline is stuck closing or replacing a
// descriptor it was given, as every later one would be: none is started.
void capture_record(captured_record& record, long long record_start_ms, int abandon_fd = -1);

// When record command `index`, started at `now`, must be done, for a
// record that began at `record_start` (all in milliseconds).
long long command_deadline_ms(long long record_start, int index, long long now);

// How much of a command's output to keep: up to the end of its last whole
// line (one cut by the deadline or the limit would run into the next).
std::size_t whole_lines(const char* text, std::size_t size);

// Appends the record by a process of its own, waited for APPEND_WAIT_MS
// from its first step (NEW_PROCESS_START_WAIT_MS at most for that) and then
// left to land it when the file system answers: nothing standard bounds an
// open or a write there. What went wrong goes to `said`; an empty record is
// not appended.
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

// What came of an append, for `said`.
void hold_append_report(held_lines& said, const append_report& report);
