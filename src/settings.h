// Values shared by the command line and the supervision code.
#pragma once

#include <sys/types.h>

#include <cstdint>

inline constexpr std::int32_t DEFAULT_TIME_LIMIT = 600;
inline constexpr int MAX_CLIENT_ARGS = 4;
inline constexpr std::int32_t TRACE_OFFSET = 1000;

// Argument vector of the client: "sftp", up to MAX_CLIENT_ARGS arguments
// and the terminating null pointer.
inline constexpr int CLIENT_ARGV_SIZE = MAX_CLIENT_ARGS + 2;

inline constexpr const char* CLIENT_PROGRAM = "sftp";
inline constexpr const char* INCIDENT_LOG = "errorlogs";

struct run_settings {
    std::int32_t time_limit = DEFAULT_TIME_LIMIT;
    bool trace = false;
    int client_arg_count = 0;
    // Pointers into the process's own argument vector, which lives as long
    // as the process does, so no argument is ever cut short by a copy.
    const char* client_args[MAX_CLIENT_ARGS] = {};
};

struct supervised_children {
    pid_t client_pid = -1;
    pid_t timer_pid = -1;
};
