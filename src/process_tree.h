// Ending a process together with everything descended from it.
#pragma once

#include <sys/types.h>

#include <cstddef>

// How long the whole tree may take to stop, and after SIGKILL to die. A
// process in uninterruptible sleep (a write to a hung file system) honours
// neither until it wakes; these bound what the supervisor waits for it.
inline constexpr int FREEZE_TIME_LIMIT_MS = 500;
inline constexpr int DEATH_TIME_LIMIT_MS = 500;
// The most that ending a tree takes.
inline constexpr int TREE_END_TIME_LIMIT_MS = FREEZE_TIME_LIMIT_MS + DEATH_TIME_LIMIT_MS;
// How long the supervisor waits for its own child (the client, the timer)
// to end once killed. On a loaded machine a killed process may take
// seconds to be run to its end; one not ended by then is stuck in the
// kernel, and is left to init.
inline constexpr int KILLED_CHILD_WAIT_MS = 5000;

// The state letter of a /proc/PID/stat text (R, S, D, T, Z, ...), or 0 when
// the text is not one.
char process_state(const char* stat_text, std::size_t length);

// The start time of a /proc/PID/stat text, in clock ticks after boot, or
// -1 when the text is not one.
long long process_start_time(const char* stat_text, std::size_t length);

// True for a state in which a process can no longer fork: stopped, traced,
// a zombie or dead.
bool is_halted_state(char state);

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
bool has_pid(const pid_list& list, pid_t pid);
void free_pid_list(pid_list& list);

// Reads a /proc/PID/task/TID/children text, which may come in pieces of
// any size: a number counts only once a separator (or the end of the text,
// given by finish_pid_list) ends it, so a number split between two pieces
// is read whole.
struct pid_list_parser {
    long long value = 0;
    bool in_number = false;
};
void parse_pid_list(pid_list_parser& parser, const char* piece, std::size_t size, pid_list& pids);
void finish_pid_list(pid_list_parser& parser, pid_list& pids);

// Waits until `pid` has died (a zombie counts as dead), at most until
// `deadline` on monotonic_ms(). True when it has.
bool wait_until_dead(pid_t pid, long long deadline);

// A process found waiting for a CPU is looked at again after this long: a
// wait for a CPU still going on shows in none of the kernel's figures
// until it ends.
inline constexpr int RUNNABLE_RECHECK_MS = 250;

// The milliseconds that a /proc/PID/schedstat text says its process has
// run plus waited for a CPU, or -1 when the text is not one.
long long cpu_time_and_wait_ms(const char* schedstat_text, std::size_t length);

// When to look again at a process that has not died, `elapsed_ms` into a
// wait that lets it sleep in the kernel `asleep_limit_ms`: in how many
// milliseconds, or -1 when it has slept that long and counts as stuck.
// `state` is its state letter now, `cpu_ms` how much of the wait it has
// run or waited for a CPU (-1 when the kernel does not say: the whole wait
// then counts as sleep).
long long next_look_in_ms(long long elapsed_ms, long long cpu_ms, char state, int asleep_limit_ms);

// Waits until `pid` has died, as wait_until_dead does, but gives up only
// once it has slept `asleep_limit_ms` in the kernel since the wait began,
// or at `last` on monotonic_ms(): on a loaded machine a new process may
// wait seconds for its first turn on a CPU, which says nothing of what it
// waits on. True when it has died.
bool wait_until_dead_or_stuck(pid_t pid, int asleep_limit_ms, long long last);

// Stops `root` and, top down, every process descended from it with
// SIGSTOP, reading each one's children only once it has stopped: a
// stopped process can neither fork nor end, so no child slips away
// unseen and none is re-parented before it is found. Then sends SIGKILL
// to each by its own pid and waits, bounded, until all have died (a
// zombie counts as dead; reaping the root stays the caller's business).
// A process that may not be signalled (another user's) is left alone.
// Returns how many processes were killed.
int end_process_tree(pid_t root);

// Start times count clock ticks (1/100 s on Linux), so a process forked in
// the same tick as the client cannot be told from it by its start time.
// When this process (still one thread) already has children, waits until
// the next tick begins, so that what they have started so far starts
// before the client in every count, and what the client starts never
// before it. The wait is one tick at most; with no children there is
// nothing to set apart and it returns at once.
void set_apart_earlier_children();

// Ends everything a run started, as end_process_tree does, in one walk:
// the client with its descendants, and every other child of this process
// that started no earlier than the client did (in the same tick counts),
// with its descendants. Those are what the run orphaned (a daemonised
// helper, an ssh connection master), which come back here because the
// supervisor is a child subreaper. Left alone: `timer`, and every child
// that started before the client (one the process already had when it was
// started, and what that had started; set_apart_earlier_children keeps
// them out of the client's tick).
// The client is waited for KILLED_CHILD_WAIT_MS from the kill. Collects
// the children that died. True when the client has died.
bool end_run_processes(pid_t client, pid_t timer);
