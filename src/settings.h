// What the command line decides: the settings of a run.
#pragma once

#include <cstdint>

inline constexpr std::int32_t DEFAULT_TIME_LIMIT = 600;
inline constexpr int MAX_CLIENT_ARGS = 4;
inline constexpr std::int32_t TRACE_OFFSET = 1000;

struct run_settings {
    std::int32_t time_limit = DEFAULT_TIME_LIMIT;
    bool trace = false;
    int client_arg_count = 0;
    // Pointers into the process's own argument vector, which lives as long
    // as the process does, so no argument is ever cut short by a copy.
    const char* client_args[MAX_CLIENT_ARGS] = {};
};
