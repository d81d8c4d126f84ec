// Starting the supervisor's children, a program exec'd (the client, the record's shells) or its
// own process running a function (a writer, a lookup, the appender), and waiting, bounded, for one
// to die. What it guarantees: a child stuck looking its program up on a file system that does not
// answer holds up only itself, and the supervisor's own processes are never taken for the run's;
// nothing standard does, as posix_spawn can neither name the child nor tie it to the supervisor's
// death, and nothing marks a process as the supervisor's own (a group or cgroup of their own
// needs setup a sandbox may refuse). Before exec a child makes async-signal-safe calls only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "clock.h"

inline constexpr int CHILD_ARGV_SIZE = 8;

struct program_start {
    const char* file = nullptr;
    const char* argv[CHILD_ARGV_SIZE] = {};  // null-terminated
    bool search_path = false;    // file is looked up on PATH, as execvp does
    int death_signal = SIGKILL;  // sent to the child when the supervisor ends
    const char* name = nullptr;  // the child's name until it execs (what ps shows)
    int failure_status = 127;    // its status when exec fails
    const char* dir = nullptr;   // its working directory; null: the supervisor's
    int output_fd = -1;          // its standard output; -1: the supervisor's
    bool own_group = false;      // it leads a process group of its own
    int cgroup_procs_fd = -1;    // a cgroup.procs it joins first (run_cgroup.h); -1: none
    // Edits the child's copy of the environment in place, just before exec.
    void (*edit_environment)(const void* arg) = nullptr;
    const void* edit_arg = nullptr;
};

// The child's pid, or -1 with errno set. `exec_error_fd`, unless null, gets
// the pipe end for exec_error (-1 when no pipe could be had).
pid_t start_program(const program_start& how, int* exec_error_fd);

// Once the child has ended: the errno of its failed exec, or 0. Closes `fd`.
int exec_error(int fd);

// True while such a child has neither exec'd nor failed to (the pipe's
// write end closes at the exec or the child's end); false for -1.
bool before_exec(int exec_error_fd);

// A pipe whose ends lie above the standard descriptors, so that one the
// caller left closed is never taken by it. False with errno set.
bool open_pipe(int fds[2], int flags);
// The same for two descriptors just made (`flags`: O_CLOEXEC or 0).
bool lift_above_standard_descriptors(int fds[2], int flags);

enum class own_kind {
    timer,
    writer,        // the run's lines (run_writer.h) or the record's append (incident_log.h)
    record_shell,  // leads a process group of its own, which is the command's
    lookup,        // looks the record's programs up on PATH
    recorder,      // takes and appends the record (recorder.h)
};

// Notes a child just forked; false without room (the caller ends it).
bool note_own_process(pid_t pid, own_kind kind);

// Once it is reaped: its pid may name another process next.
void forget_own_process(pid_t pid);

// A process noted here, or one in the process group of a record shell.
bool is_own_process(pid_t pid, pid_t group);

// One that reports its steps on a pipe (`steps`, the read end), a byte
// each; pid -1 (errno set) when none could be started.
struct own_child {
    pid_t pid = -1;
    int steps = -1;
};
// Forks one, noted as `kind`, to run `body(arg, steps_fd)` with the
// caller's state back and no descriptor but its pipe.
own_child start_own_process(own_kind kind, void (*body)(const void* arg, int steps_fd), const void* arg);
// One that answers by its exit status alone, needing no descriptor (the
// appender; a writer where the descriptor limit is all but used up): forks
// one, noted as `kind`, that exits with `body(arg)` (0 to 255: what came of
// its work) with the caller's state back; waits for it until `until`, then
// leaves it to finish alone. pid -1 (errno set) when none could be forked;
// `ended`, with its wait status, once reaped.
struct own_end {
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
};
own_end run_own_process(own_kind kind, int (*body)(const void* arg), const void* arg, deadline until);
// Its next byte by `until`: 1, 0 at the deadline, -1 when it ended without
// (errno 0) or its pipe could not be read (errno says why).
int next_step(int steps_fd, deadline until, unsigned char& byte);
// Collects one whose work is done, DEATH_TIME_LIMIT_MS at most.
void collect_own_process(pid_t pid);

// True once `pid`, a child, has died (or is no child); left unreaped.
bool child_has_died(pid_t pid);

// Until `pid`, a child, has died (true) or `until`; left unreaped.
bool wait_for_child(pid_t pid, deadline until);

// For a SIGCHLD, `most_ms` and `until` at most.
void wait_for_sigchld(deadline until, int most_ms);
