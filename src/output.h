// The run's lines. What it guarantees: from the client's start no stream can hold the run up
// (through the run's writers, run_writer.h), and before it every line is written as any program
// writes it, since nothing can be cut off yet and the exit would wait on the same stream anyway;
// nothing standard bounds a blocking write (run_writer.h says why).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "bounds.h"

inline constexpr int MAX_BATCH_PARTS = 16;

// The whole batch on the stream, blocking as the stream does: 0 or an
// errno. Before the client exists, lines go out so, with no process of
// their own; from its start, only in the run's writers.
int write_directly(int fd, const iovec* parts, int count);

struct output_stream {
    int fd = -1;  // shared with the caller and with sftp
    bool looked_at = false;
    // Closed, not open for writing, or its writer is gone or could not keep
    // up: nothing more goes out, so that no later line lands before a lost one.
    bool given_up = false;
};

// Looked at when the first line goes to them.
extern output_stream standard_output;
extern output_stream standard_error;

// A stream for `fd`, looked at now.
output_stream open_output_stream(int fd);

// The parts as one batch; true once the stream's writer has them (or,
// without a process to write them, the stream took them at once: only a
// pipe, socket or terminal that takes them whole, and standard error says
// what was not written where it can).
bool write_parts(output_stream& stream, const iovec* parts, int count);
bool write_text(output_stream& stream, const char* text, std::size_t size);
[[gnu::format(printf, 2, 3)]] void say(output_stream& stream, const char* format, ...);

// Lines held back while the run's processes are ended, written as one
// batch; one that does not fit whole is left out.
struct held_lines {
    char text[4096] = {};
    std::size_t used = 0;
};
[[gnu::format(printf, 2, 3)]] void hold_line(held_lines& lines, const char* format, ...);
void write_held_lines(output_stream& stream, const held_lines& lines);
