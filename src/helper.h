// Work that may wait on a file system (a mkdir under /tmp, a read of the
// scratch record, a lookup in a PATH entry) done in a forked process of its
// own, which the supervisor waits for with a bound and then abandons: it
// never waits on the outside world itself.
#pragma once

#include <sys/types.h>

#include "clock.h"

// Forks a helper that runs work(arg) and ends with what it returns. It
// holds none of the run's descriptors but `keep_fd` (-1: none), and dies
// with the supervisor. Returns its pid, or -1.
pid_t start_helper(int (*work)(void*), void* arg, int keep_fd = -1);

// Waits for a helper: until it has ended (true, with its exit status), or
// until it has slept `asleep_limit_ms` in the kernel since the wait began,
// or until `at_the_latest` (false: it is killed and left to be collected).
// The time it runs or waits for a CPU does not count: on a loaded machine a
// new process may wait seconds for its first turn. `asleep_ms`, when
// given, gets how long it slept.
bool await_helper(pid_t helper, int asleep_limit_ms, deadline at_the_latest, int& status,
                  long long* asleep_ms = nullptr);

// Closes every descriptor of this process but `keep_fd` (-1: all):
// close_range where the kernel has it, one by one where it has not.
void close_all_descriptors(int keep_fd = -1);
