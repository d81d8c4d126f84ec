#include "cmdline.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascii.h"

namespace {

// Reads the run of digits after the '-', up to the first non-digit.
// Returns -1 when the number does not fit a signed 32-bit integer.
std::int64_t switch_value(const char* arg) {
    std::int64_t value = 0;
    for (const char* p = arg + 1; is_digit(*p); ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) return -1;
    }
    return value;
}

constexpr char HELP_TEXT[] =
    "usage: cutoffrun [ -seconds ] [sftpargs]\n"
    "Version 1.1 (cutoffrun, a time limit for sftp)\n"
    "This program executes the sftp command and then\n"
    "kills it if it does not complete within a time limit.\n"
    "By default the time limit is 600 seconds.\n"
    "If the first argument is a minus and a number,\n"
    "the time limit is set to that number of seconds.\n"
    "All other arguments are passed on to sftp.\n";

}  // namespace

bool is_time_switch(const char* arg) { return arg[0] == '-' && is_digit(arg[1]); }

command_line parse_command_line(int argc, const char* const* argv) {
    int n = argc - 1;
    if (n <= 0) return {command_line_verdict::help, {}};
    command_line result;
    run_settings& settings = result.settings;
    const char* const* rest = argv + 1;
    if (is_time_switch(argv[1])) {
        std::int64_t value = switch_value(argv[1]);
        if (value > TRACE_OFFSET) {
            settings.trace = true;
            value -= TRACE_OFFSET;
        }
        if (value <= 0) return {command_line_verdict::invalid_switch, {}};
        settings.time_limit = static_cast<std::int32_t>(value);
        ++rest;
        --n;
    }
    if (n > MAX_CLIENT_ARGS) return {command_line_verdict::too_many_args, {}};
    settings.client_arg_count = n;
    for (int i = 0; i < n; ++i) settings.client_args[i] = rest[i];
    return result;
}

int trace_report_parts(const run_settings& settings, iovec* parts, char (&limit_line)[64]) {
    static char no_args[] = "no args for sftp\n", open[] = "[", close[] = "]\n";
    int count = 0;
    if (settings.client_arg_count == 0) parts[count++] = {no_args, sizeof no_args - 1};
    for (int i = 0; i < settings.client_arg_count; ++i) {
        parts[count++] = {open, 1};
        parts[count++] = {const_cast<char*>(settings.client_args[i]), std::strlen(settings.client_args[i])};
        parts[count++] = {close, 2};
    }
    const int length = std::snprintf(limit_line, sizeof limit_line, "time limit is %d seconds\n", settings.time_limit);
    parts[count++] = {limit_line, static_cast<std::size_t>(length)};
    return count;
}

run_settings interpret_command_line(int argc, const char* const* argv) {
    const command_line parsed = parse_command_line(argc, argv);
    if (parsed.verdict == command_line_verdict::accepted) return parsed.settings;
    iovec line[3] = {};
    int count = 1;
    char text[64];
    if (parsed.verdict == command_line_verdict::help) {
        line[0] = {const_cast<char*>(HELP_TEXT), sizeof HELP_TEXT - 1};
    } else if (parsed.verdict == command_line_verdict::invalid_switch) {
        line[0] = {const_cast<char*>("invalid switch: "), 16};
        line[1] = {const_cast<char*>(argv[1]), std::strlen(argv[1])};
        line[2] = {const_cast<char*>("\n"), 1};
        count = 3;
    } else {
        const int length = std::snprintf(text, sizeof text, "too many args, maximum is %d\n", MAX_CLIENT_ARGS);
        line[0] = {text, static_cast<std::size_t>(length)};
    }
    write_directly(parsed.verdict == command_line_verdict::help ? STDOUT_FILENO : STDERR_FILENO, line, count);
    std::exit(1);
}
