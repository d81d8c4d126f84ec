// Ending a process together with everything descended from it.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Processes followed in one tree; any found beyond that are killed at once
// without following their own children.
inline constexpr int MAX_TREE_PROCESSES = 4096;
// How long the whole tree may take to stop, and after SIGKILL to die. A
// process in uninterruptible sleep honours neither until it wakes; these
// bound what the supervisor waits for it.
inline constexpr int FREEZE_TIME_LIMIT_MS = 500;
inline constexpr int DEATH_TIME_LIMIT_MS = 500;

// Milliseconds on the monotonic clock, for the deadlines here and in the
// incident record.
long long monotonic_ms();

// The state letter of a /proc/PID/stat text (R, S, D, T, Z, ...), or 0 when
// the text is not one.
char process_state(const char* stat_text, std::size_t length);

// True for a state in which a process can no longer fork: stopped, traced,
// a zombie or dead.
bool is_halted_state(char state);

// Waits until `pid` has died (a zombie counts as dead), at most until
// `deadline` on monotonic_ms(). True when it has.
bool wait_until_dead(pid_t pid, long long deadline);

// Stops `root` and, top down, every process descended from it with
// SIGSTOP, reading each one's children only once it has stopped: a
// stopped process can neither fork nor end, so no child slips away
// unseen and none is re-parented before it is found. Then sends SIGKILL
// to each by its own pid and waits, bounded, until all have died (a
// zombie counts as dead; reaping the root stays the caller's business).
// A process that may not be signalled (another user's) is left alone.
// Returns how many processes were killed.
int end_process_tree(pid_t root);
