// Reading /proc. What it guarantees: a read that failed (want of descriptors or memory) is told
// from a process that is gone (ENOENT or ESRCH); nothing standard does, as the C library has no
// interface to /proc. Its text is parsed by pure functions; a file or directory is read into the
// caller's buffer, allocating nothing, so a forked child may read too.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct process_stat {
    char state = 0;  // R, S, D, T, Z, ...
    pid_t parent = -1;
    pid_t group = -1;
    long long threads = -1;      // of its thread group, a leader that has ended among them
    long long start_ticks = -1;  // clock ticks after boot
};

// The fields of a /proc/PID/stat text (the command name in parentheses may
// hold ") " itself); false when it is not one. A field cut short is -1.
bool parse_process_stat(const char* text, std::size_t length, process_stat& stat);

// A zombie, or dead, with no other thread of its group left: a leader whose
// main thread has ended shows Z while another thread still runs.
bool has_ended(const process_stat& stat);

// A list of pids that grows on the C library's heap (no std::vector: the
// program links no C++ runtime); the supervisor's alone, never a child's.
struct pid_list {
    pid_t* items = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
};
bool add_pid(pid_list& list, pid_t pid);  // false without memory for it
void free_pid_list(pid_list& list);

// Reads a list of decimal numbers (a /proc/PID/task/TID/children text) that
// may come in pieces of any size: a number counts once a separator, or the
// end given by finish_pid_list, ends it. False when one had no memory.
struct pid_list_parser {
    long long value = 0;
    bool in_number = false;
    bool lost = false;
};
void parse_pid_list(pid_list_parser& parser, const char* piece, std::size_t size, pid_list& pids);
bool finish_pid_list(pid_list_parser& parser, pid_list& pids);

// The start of a small file (/proc, a cgroup), `path` from `dir` as openat takes it: its length,
// or -errno (-ENOENT for a task that died as it was read).
long read_small_file(int dir, const char* path, char* buffer, std::size_t size);

// /proc/PID/stat: 0, or -errno (-ENOENT for a process that is gone, or a
// text that is not a stat line).
int read_process_stat(pid_t pid, process_stat& stat);

// Adds the children of every thread of `pid`: 0, or -errno (-ENOENT when
// it is gone, any other when the list may be incomplete).
int list_children(pid_t pid, pid_list& children);

// The next entries of the directory open on `fd` (getdents64, which
// allocates nothing: a child may call it): bytes read, 0 at the end, -errno.
long read_entries(int fd, char* buffer, std::size_t size);
// The name of the entry at `at` in such a buffer; moves `at` to the next.
const char* entry_name(const char* buffer, long& at);

// 0 when /proc is mounted and of this process's PID namespace, -ENOENT when not; any other
// -errno when it could not be read just now, which says nothing of it.
int check_proc();
