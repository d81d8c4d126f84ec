// Lines for standard output and standard error. Every line the program
// writes goes through write_parts, as a batch for a writer process
// (writer.h): the supervisor itself never waits on a stream.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <initializer_list>

#include "bounds.h"

struct output_stream {
    // Shared with the caller and with sftp, so never made non-blocking.
    int fd = -1;
    bool looked_at = false;
    // Closed, broken, or a batch was not taken in time: nothing more goes
    // out, so that no later line can land before a late one.
    bool given_up = false;
    // What is left of the stream's one wait, OUTPUT_WAIT_MS for the whole
    // run: batches taken slowly add up to it, each does not wait afresh.
    long long wait_left_ms = OUTPUT_WAIT_MS;
};

// The streams of the run, looked at when the first line goes to them.
extern output_stream standard_output;
extern output_stream standard_error;

// A stream for `fd`, looked at now.
output_stream open_output_stream(int fd);

// Writes the parts in order, as one batch; the last one ends with the
// newline. True when the stream took all of it. Where no writer process
// can be had, a pipe or a socket that can take the batch at once gets it
// here, without waiting; otherwise it is not written, and standard error,
// if it can take a line at once, says so.
bool write_parts(output_stream& stream, const iovec* parts, int count);

// One piece of text, newline included.
bool write_text(output_stream& stream, const char* text, std::size_t size);

// The parts of a line followed by a newline.
bool write_line(output_stream& stream, std::initializer_list<const char*> parts);

// A short formatted line (the caller gives the newline).
[[gnu::format(printf, 2, 3)]] void say(output_stream& stream, const char* format, ...);

// Lines held back while the run's processes must be ended first, and
// written once they have been, as one batch.
struct held_lines {
    char text[4096];
    std::size_t used = 0;
};
[[gnu::format(printf, 2, 3)]] void hold_line(held_lines& lines, const char* format, ...);
void write_held_lines(output_stream& stream, const held_lines& lines);
