// Lines for standard output and standard error. Every line the program
// writes goes through write_parts, in the supervisor alone, and never waits
// long for its stream.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <initializer_list>

#include "bounds.h"

enum class output_kind {
    unknown,          // not looked at yet: a run that writes nothing never does
    through_helper,   // a file, a device or a named FIFO: written by a helper process
    never_blocks,     // /dev/null and its kind: written as it is
    own_nonblocking,  // a pipe, written on a non-blocking description of our own
    socket,           // written with sendmsg(MSG_DONTWAIT)
};

struct output_stream {
    // Shared with the caller and with sftp, so never made non-blocking.
    int fd = -1;
    // A non-blocking open of the same pipe, made through /proc: a
    // description of its own, whose O_NONBLOCK nobody else sees.
    // Close-on-exec, so the record's shells never get it. Nothing else is
    // ever opened again: a pty master would open a new pty.
    int own_fd = -1;
    output_kind kind = output_kind::unknown;
    // Closed, broken, or a line was not taken in time: nothing more goes out.
    bool given_up = false;
    // What is left of the stream's one wait, OUTPUT_WAIT_MS for the whole
    // run: lines taken slowly add up to it, each does not wait afresh. A
    // helper's time waiting for a CPU does not count against it, up to
    // HELPER_LOAD_LIMIT_MS in all.
    long long wait_left_ms = OUTPUT_WAIT_MS;
    long long load_left_ms = HELPER_LOAD_LIMIT_MS;
};

// The streams of the run, looked at when the first line goes to them: a
// run that writes nothing pays nothing for them.
extern output_stream standard_output;
extern output_stream standard_error;

// A stream for `fd`, looked at now.
output_stream open_output_stream(int fd);

// Writes the parts in order; the last one ends with the newline. True when
// the stream took all of it.
bool write_parts(output_stream& stream, const iovec* parts, int count);

// One piece of text, newline included.
bool write_text(output_stream& stream, const char* text, std::size_t size);

// The parts of a line followed by a newline; for the supervisor.
bool write_line(output_stream& stream, std::initializer_list<const char*> parts);

// A short formatted line (the caller gives the newline); for the supervisor.
[[gnu::format(printf, 2, 3)]] void say(output_stream& stream, const char* format, ...);

// Lines held back while the run's processes must be ended first, and
// written once they have been.
struct held_lines {
    char text[4096];
    std::size_t used = 0;
};
[[gnu::format(printf, 2, 3)]] void hold_line(held_lines& lines, const char* format, ...);
void write_held_lines(output_stream& stream, const held_lines& lines);
