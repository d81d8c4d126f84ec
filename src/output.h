// Writing what may block on the outside world (lines for a pipe nobody
// reads, a terminal stopped with Ctrl-S, a file system that stops
// answering; the record for errorlogs): each batch by a process of its own,
// awaited to a deadline and then left to land it. Nothing standard bounds
// a blocking write: O_NONBLOCK would change the description sftp shares,
// and a hung file system ignores it anyway. On it, the lines for standard
// output and standard error: the supervisor never waits on a stream.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <initializer_list>

#include "bounds.h"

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

// Before the client exists nothing can be cut off, and the exit would wait
// on the same stream anyway: written as any program writes, blocking, with
// no process of its own.
void write_directly(int fd, const iovec* parts, int count);

struct output_stream {
    int fd = -1;  // shared with the caller and with sftp
    bool looked_at = false;
    // Closed, broken, or a batch was not taken in time: nothing more goes
    // out, so that no later line lands before a late one.
    bool given_up = false;
    long long wait_left_ms = OUTPUT_WAIT_MS;  // the stream's one wait, over the run
};

// Looked at when the first line goes to them.
extern output_stream standard_output;
extern output_stream standard_error;

// A stream for `fd`, looked at now.
output_stream open_output_stream(int fd);

// The parts as one batch; true when the stream took it all. Without a
// writer process, only a pipe, socket or terminal that takes it at once
// gets it, and standard error says what was not written where it can.
bool write_parts(output_stream& stream, const iovec* parts, int count);
bool write_text(output_stream& stream, const char* text, std::size_t size);
bool write_line(output_stream& stream, std::initializer_list<const char*> parts);  // adds the newline
[[gnu::format(printf, 2, 3)]] void say(output_stream& stream, const char* format, ...);

// Lines held back while the run's processes are ended, written as one
// batch; one that does not fit whole is left out.
struct held_lines {
    char text[4096] = {};
    std::size_t used = 0;
};
[[gnu::format(printf, 2, 3)]] void hold_line(held_lines& lines, const char* format, ...);
void write_held_lines(output_stream& stream, const held_lines& lines);
