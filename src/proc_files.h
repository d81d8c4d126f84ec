// Reading /proc into the caller's buffers, a failure told from an answer:
// a process gone is one (ENOENT, ESRCH), want of descriptors or memory not.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "proc_text.h"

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

// /proc is mounted, and of this process's PID namespace.
bool proc_is_usable();
