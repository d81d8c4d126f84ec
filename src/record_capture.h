// Taking the incident record while the client still runs: the commands of
// incident_commands.h run through /bin/sh one after another, each in a
// process group of its own and in /, with its standard output a pipe that
// the supervisor reads until that command's deadline. What they print is
// the record: nothing is written anywhere until it is appended whole
// (incident_log.h). A command still running at its deadline is ended with
// its whole group; what it printed stays.
#pragma once

#include <cstddef>

#include "output.h"

// At most this much of the commands' output is kept (a listing of some
// ten thousand sftp processes); what comes past it is read and dropped.
inline constexpr std::size_t RECORD_TEXT_LIMIT = 1u << 20;

struct captured_record {
    char text[RECORD_TEXT_LIMIT];
    std::size_t size = 0;
    // A PATH entry did not answer the record's lookup (path_lookup.h).
    bool lookup_skipped_entries = false;
    // What went wrong, to be said once the run's processes have ended.
    held_lines notes;
};

// Runs the commands while the client runs; the record is empty where none
// printed anything.
void capture_record(captured_record& record);

// When record command `index` of `count`, started at `now`, must be done,
// for a record that began at `record_start` (all in milliseconds).
long long command_deadline_ms(long long record_start, int index, int count, long long now);

// How much of `size` bytes of a command's output to keep: up to the end of
// its last whole line (a line cut short by the deadline or the limit would
// run into the next command's).
std::size_t whole_lines(const char* text, std::size_t size);
