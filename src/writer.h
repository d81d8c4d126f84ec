// Writing what may block on the outside world (lines for a pipe nobody
// reads, a terminal stopped with Ctrl-S, a file on a file system that stops
// answering; the record for errorlogs): each batch by a process of its own,
// which the supervisor waits for to a deadline and then leaves to land it.
// The supervisor never writes there itself, nor makes the caller's
// descriptions non-blocking. Nothing standard bounds a blocking write:
// O_NONBLOCK would change the description sftp shares, and a hung file
// system ignores it anyway.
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

// Waits `wait_ms` for the writer, from its first step (waited for
// NEW_PROCESS_START_WAIT_MS at most). A writer outlives the supervisor.
batch_report write_batch(const batch& b, long long wait_ms);

// Appends to `name` in the working directory (made as the shell makes it:
// 0666 less the umask), in one write for a regular file, nothing that
// would cross the file-size limit; a FIFO or device gets `time_limit_ms`.
// Where another user can write to the directory, a symbolic link is not
// followed (it could point at any file of ours). 0, an errno, or:
inline constexpr int APPEND_CUT_SHORT = 250;     // time ran out after a part was written
inline constexpr int APPEND_FOREIGN_LINK = 251;  // a symbolic link in such a directory
int append_to_file(const char* name, const char* data, std::size_t size, int time_limit_ms);
