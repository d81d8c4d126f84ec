// Work that may wait on a file system (a mkdir under /tmp, a read of the
// scratch record, a lookup in a PATH entry) done in a forked process of its
// own, which the supervisor waits for with a bound and then abandons: it
// never waits on the outside world itself.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include "clock.h"

struct helper {
    pid_t pid = -1;
    int done_fd = -1;  // readable once its work is done (or it has died)
};

// Forks a helper that runs work(arg) and says what it returned on a pipe
// of its own: it is waited for until its work is done, not until it has
// gone (with hundreds of processes ending at once, ending alone can sleep
// on the kernel's locks for a second). It holds none of the run's
// descriptors but `keep_fd` (-1: none), works in / unless `keep_cwd` (so
// that a helper still on its way out never holds the caller's directory),
// and dies with the supervisor. pid is -1 when it cannot be started.
helper start_helper(int (*work)(void*), void* arg, int keep_fd = -1, bool keep_cwd = false);

// In a helper: says its work is done, with `result`, before it goes on to
// tidy up (removing what it made) for as long as that takes: from here on
// it no longer dies with the supervisor.
void tell_work_done(int result);

// Waits for a helper: until its work is done (true, with what it
// returned), or until it has slept `asleep_limit_ms` in the kernel since the
// wait began, or until `at_the_latest` (false: it is killed). The time it
// runs or waits for a CPU does not count: on a loaded machine a new process
// may wait seconds for its first turn. `asleep_ms`, when given, gets how
// long it slept. Either way the helper is collected with the other
// children later.
// A helper not done in time is killed, unless `left_to_finish`: it then
// goes on with its work on its own.
bool await_helper(helper& started, int asleep_limit_ms, deadline at_the_latest, int& status,
                  long long* asleep_ms = nullptr, bool left_to_finish = false);

// While it lives, the soft descriptor limit is raised to the hard one: a
// cut-off and the walk need descriptors of their own (helpers' pipes, /proc
// files, pidfds), however many the caller left open.
struct descriptor_room {
    rlimit caller{};
    bool raised = false;

    descriptor_room() {
        if (getrlimit(RLIMIT_NOFILE, &caller) != 0 || caller.rlim_cur >= caller.rlim_max) return;
        rlimit wide = caller;
        wide.rlim_cur = caller.rlim_max;
        raised = setrlimit(RLIMIT_NOFILE, &wide) == 0;
    }
    ~descriptor_room() {
        if (raised) setrlimit(RLIMIT_NOFILE, &caller);
    }
};

// Closes every descriptor of this process but `keep_a` and `keep_b` (-1:
// none): close_range where the kernel has it, one by one where it has not.
void close_all_descriptors(int keep_a = -1, int keep_b = -1);
