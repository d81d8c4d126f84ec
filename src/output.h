// Lines for standard output and standard error. Every line the program
// writes, in the supervisor, the timer or a child before exec, goes through
// write_parts, which never waits long for its stream.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <initializer_list>

// How long one line may wait for its stream to take it: a pipe whose reader
// has stopped reading, a terminal stopped with Ctrl-S. A line not taken by
// then is dropped and the stream is given up, so that nothing more is
// written to it: a run waits this long at most once per stream.
inline constexpr int OUTPUT_WAIT_MS = 1000;

enum class output_kind {
    plain,   // a file: waited for with poll, written on the shared descriptor
    own,     // a pipe, FIFO or terminal, written on a description of our own
    socket,  // written with sendmsg(MSG_DONTWAIT)
};

struct output_stream {
    // Shared with the caller and with sftp, so never made non-blocking.
    int fd = -1;
    // A non-blocking open of the same pipe, FIFO or terminal, made through
    // /proc: a description of its own, whose O_NONBLOCK nobody else sees.
    // Close-on-exec, so sftp and the record's shells never get it.
    int own_fd = -1;
    output_kind kind = output_kind::plain;
    // Closed, broken, or a line was not taken in time: nothing more goes out.
    bool given_up = false;
};

// The streams of the run. Opened before anything is written and before
// any child exists: the children write through the same state (the timer
// and a child before exec share the supervisor's memory), so a stream
// given up by one of them is given up for all.
extern output_stream standard_output;
extern output_stream standard_error;
void open_standard_streams();

output_stream open_output_stream(int fd);

// Writes the parts in order; the last one ends with the newline. True when
// the stream took all of it. System calls only: safe in the timer and
// between vfork and exec.
bool write_parts(output_stream& stream, const iovec* parts, int count);

// One piece of text, newline included. System calls only, as write_parts.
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
