// Turning the argument vector into the settings of a run.
#pragma once

#include <cstdint>

#include "output.h"

inline constexpr std::int32_t DEFAULT_TIME_LIMIT = 600;
inline constexpr int MAX_CLIENT_ARGS = 4;
inline constexpr std::int32_t TRACE_OFFSET = 1000;

struct run_settings {
    std::int32_t time_limit = DEFAULT_TIME_LIMIT;
    bool trace = false;
    int client_arg_count = 0;
    // Into the process's own argument vector, which lives as long as the
    // process does: no argument is ever cut short by a copy.
    const char* client_args[MAX_CLIENT_ARGS] = {};
};

enum class command_line_verdict {
    accepted,
    help,            // no arguments at all
    invalid_switch,  // a switch whose limit is 0 or out of range
    too_many_args,   // more than MAX_CLIENT_ARGS client arguments
};

struct command_line {
    command_line_verdict verdict = command_line_verdict::accepted;
    run_settings settings;
};

// True when the argument is a time-limit switch: '-' followed by a digit.
bool is_time_switch(const char* arg);

// Decides what the command line means, without printing or exiting.
command_line parse_command_line(int argc, const char* const* argv);

// The trace report (the client arguments in brackets, then the limit), as
// parts of one batch; `limit_line` holds the last. Returns how many parts.
inline constexpr int TRACE_REPORT_PARTS = 3 * MAX_CLIENT_ARGS + 1;
int trace_report_parts(const run_settings& settings, iovec* parts, char (&limit_line)[64]);

// Returns the settings of an accepted command line; otherwise prints the
// help text or the error and ends the process with status 1. The trace
// report is the caller's to write (once the children exist, so that a
// stream that holds it up never moves the limit).
run_settings interpret_command_line(int argc, const char* const* argv);
