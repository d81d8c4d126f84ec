// Writing what may block on the outside world: a batch of lines for
// standard output or error (a pipe nobody reads, a terminal stopped with
// Ctrl-S, a file on a file system that stops answering), or the record for
// errorlogs. Each batch is written by a process of its own, which the
// supervisor waits for to a deadline and then leaves to land it when it
// can: the supervisor never writes there itself, nor makes the caller's
// descriptions non-blocking.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

inline constexpr int MAX_BATCH_PARTS = 16;

struct batch {
    const iovec* parts = nullptr;     // MAX_BATCH_PARTS at most
    int count = 0;
    int fd = -1;                      // a stream of the run, written as the caller left it
    const char* append_to = nullptr;  // or a file, appended to (append_to_file)
};

enum class batch_outcome {
    written,
    failed,      // `error` says why (EPIPE: the writer died of a broken pipe)
    late,        // not done in time: the writer goes on alone
    no_process,  // no writer could be started (`error`): nothing was written
};

struct batch_report {
    batch_outcome outcome = batch_outcome::no_process;
    int error = 0;
    pid_t writer = -1;
    long long waited_ms = 0;  // from the writer's first step
};

// Writes the batch from a writer and waits `wait_ms` for it, counted from
// its first step (NEW_PROCESS_START_WAIT_MS at most for that). A writer is
// not tied to the supervisor's life.
batch_report write_batch(const batch& b, long long wait_ms);

// Appends to the file at `path` (created as the shell creates it: mode
// 0666 less the umask) in one write for a regular file, waiting
// `time_limit_ms` at most for a FIFO or device. Nothing is written that
// would take a regular file past the file-size limit. In a directory
// another user can write to, a symbolic link is not followed: that user
// could point it at any file of ours. 0, an errno, or one of these:
inline constexpr int APPEND_CUT_SHORT = 250;     // time ran out after a part was written
inline constexpr int APPEND_FOREIGN_LINK = 251;  // a symbolic link in such a directory
int append_to_file(const char* path, const char* data, std::size_t size, int time_limit_ms);
