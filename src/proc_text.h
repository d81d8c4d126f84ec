// Reading the text of /proc files: pure functions, no I/O.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The state letter of a /proc/PID/stat text (R, S, D, T, Z, ...), or 0 when
// the text is not one.
char process_state(const char* stat_text, std::size_t length);

// The parent pid of a /proc/PID/stat text (its fourth field), or -1.
pid_t process_parent(const char* stat_text, std::size_t length);

// The process group of a /proc/PID/stat text (its fifth field), or -1.
pid_t process_group(const char* stat_text, std::size_t length);

// The start time of a /proc/PID/stat text, in clock ticks after boot, or
// -1 when the text is not one.
long long process_start_time(const char* stat_text, std::size_t length);

// True for the states of a process that has died: a zombie or dead.
bool is_dead_state(char state);

// A list of pids that grows as it must, on the C library's heap (the
// program links nothing but the C library); the supervisor's alone, never
// a child's.
struct pid_list {
    pid_t* items = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
};
// False when there is no memory for it.
bool add_pid(pid_list& list, pid_t pid);
void free_pid_list(pid_list& list);

// Reads a /proc/PID/task/TID/children text (or any list of decimal
// numbers), which may come in pieces of any size: a number counts only
// once a separator (or the end of the text, given by finish_pid_list)
// ends it, so a number split between two pieces is read whole. False when
// a number had no memory to be kept in.
struct pid_list_parser {
    long long value = 0;
    bool in_number = false;
    bool lost = false;
};
void parse_pid_list(pid_list_parser& parser, const char* piece, std::size_t size, pid_list& pids);
bool finish_pid_list(pid_list_parser& parser, pid_list& pids);
