// Reading /proc: each read into the caller's own buffer, each failure told
// apart from an answer. A process that is gone is an answer (ENOENT,
// ESRCH); a read that failed for want of descriptors or memory is not.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "proc_text.h"

// Reads the start of a /proc file into `buffer`; returns its length, or
// -errno. Retries reads cut short by a signal.
long read_proc_file(const char* path, char* buffer, std::size_t size);

// /proc/PID/stat: 0, or -errno (-ENOENT for a process that is gone, or a
// text that is not a stat line).
int read_process_stat(pid_t pid, process_stat& stat);

// Adds the children of every thread of `pid` to `children`. 0, or -errno:
// -ENOENT when the process is gone, any other when the list may be
// incomplete.
int list_children(pid_t pid, pid_list& children);

// Reads the next entries of the directory open on `fd` into `buffer`
// (getdents64, which allocates nothing: a child may call it): how many
// bytes, 0 at the end, or -errno.
long read_entries(int fd, char* buffer, std::size_t size);
// The name of the entry at `at` in such a buffer; moves `at` to the next.
const char* entry_name(const char* buffer, long& at);

// True when /proc is mounted and numbers processes as this process sees
// them (a /proc of another pid namespace would name other processes).
bool proc_is_usable();
