// Lines for standard output and standard error, each write a batch for a
// writer process (writer.h): the supervisor never waits on a stream.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <initializer_list>

#include "bounds.h"

struct output_stream {
    int fd = -1;  // shared with the caller and with sftp
    bool looked_at = false;
    // Closed, broken, or a batch was not taken in time: nothing more goes
    // out, so that no later line lands before a late one.
    bool given_up = false;
    // What is left of the stream's one wait, OUTPUT_WAIT_MS for the run.
    long long wait_left_ms = OUTPUT_WAIT_MS;
};

// Looked at when the first line goes to them.
extern output_stream standard_output;
extern output_stream standard_error;

// A stream for `fd`, looked at now.
output_stream open_output_stream(int fd);

// Writes the parts as one batch. True when the stream took all of it.
// Where no writer process can be had, a pipe, socket or terminal that can
// take the batch at once gets it, without waiting; anything else does not,
// and standard error says so if it can take a line at once.
bool write_parts(output_stream& stream, const iovec* parts, int count);
bool write_text(output_stream& stream, const char* text, std::size_t size);
bool write_line(output_stream& stream, std::initializer_list<const char*> parts);  // adds the newline
[[gnu::format(printf, 2, 3)]] void say(output_stream& stream, const char* format, ...);

// Lines held back while the run's processes are ended, then written as one
// batch. A line that does not fit whole is left out.
struct held_lines {
    char text[4096];
    std::size_t used = 0;
};
[[gnu::format(printf, 2, 3)]] void hold_line(held_lines& lines, const char* format, ...);
void write_held_lines(output_stream& stream, const held_lines& lines);
