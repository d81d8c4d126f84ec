#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "writer.h"

output_stream standard_output{STDOUT_FILENO};
output_stream standard_error{STDERR_FILENO};

namespace {

// Without a writer process: the batch goes out only where it cannot make
// the supervisor wait. A socket takes MSG_DONTWAIT. A pipe with room (poll
// says so) takes up to PIPE_BUF at once, whole. A terminal is opened again
// through /proc as a non-blocking description of our own, which asks no
// file system (a pty's master is not: that would make a new pty). Anything
// else, a file above all, might block, and is not written.
bool write_at_once(int fd, const iovec* parts, int count) {
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) size += parts[i].iov_len;
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK) return sent == static_cast<ssize_t>(size);
    char path[32], link[64] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (readlink(path, link, sizeof link - 1) <= 0) return false;
    if (std::strncmp(link, "pipe:", 5) == 0) {
        pollfd room{fd, POLLOUT, 0};
        return size <= PIPE_BUF && poll(&room, 1, 0) == 1 && room.revents == POLLOUT &&
               writev(fd, parts, count) == static_cast<ssize_t>(size);
    }
    if (!isatty(fd) || std::strcmp(link, "/dev/ptmx") == 0 || std::strcmp(link, "/dev/pts/ptmx") == 0) return false;
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return false;
    const ssize_t put = writev(own, parts, count);
    close(own);
    return put == static_cast<ssize_t>(size);
}

}  // namespace

output_stream open_output_stream(int fd) {
    output_stream stream{fd};
    stream.looked_at = true;
    const int flags = fcntl(fd, F_GETFL);
    stream.given_up = flags < 0 || (flags & O_ACCMODE) == O_RDONLY;  // closed, or not open for writing
    return stream;
}

bool write_parts(output_stream& stream, const iovec* parts, int count) {
    if (!stream.looked_at) stream = open_output_stream(stream.fd);
    if (stream.given_up) return false;
    const batch_report report = write_batch({parts, count, stream.fd}, stream.wait_left_ms);
    switch (report.outcome) {
    case batch_outcome::written:
        stream.wait_left_ms -= report.waited_ms;
        if (stream.wait_left_ms <= 0) stream.given_up = true;
        return true;
    case batch_outcome::failed:
    case batch_outcome::late:
        stream.given_up = true;
        return false;
    case batch_outcome::no_process:
        break;
    }
    if (write_at_once(stream.fd, parts, count)) return true;
    if (&stream != &standard_error && !standard_error.given_up) {
        char line[160];
        const int length = std::snprintf(line, sizeof line, "cannot write a line to standard output: no process to write it: %s\n",
                                         std::strerror(report.error));
        const iovec said{line, static_cast<std::size_t>(length)};
        if (length > 0) write_at_once(standard_error.fd, &said, 1);
    }
    return false;
}

bool write_text(output_stream& stream, const char* text, std::size_t size) {
    iovec piece{const_cast<char*>(text), size};
    return write_parts(stream, &piece, 1);
}

bool write_line(output_stream& stream, std::initializer_list<const char*> parts) {
    iovec line[MAX_BATCH_PARTS];
    int count = 0;
    for (const char* part : parts) {
        if (count == MAX_BATCH_PARTS - 1) break;
        line[count++] = {const_cast<char*>(part), std::strlen(part)};
    }
    line[count++] = {const_cast<char*>("\n"), 1};
    return write_parts(stream, line, count);
}

void say(output_stream& stream, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return;
    // A line too long for the buffer is cut, and still ends its line.
    if (static_cast<std::size_t>(length) >= sizeof text) text[sizeof text - 2] = '\n';
    write_text(stream, text, std::strlen(text));
}

void hold_line(held_lines& lines, const char* format, ...) {
    char* end = lines.text + lines.used;
    const std::size_t room = sizeof lines.text - lines.used;
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(end, room, format, args);
    va_end(args);
    // A line that does not fit whole is left out, never cut.
    if (length > 0 && static_cast<std::size_t>(length) < room) lines.used += static_cast<std::size_t>(length);
}

void write_held_lines(output_stream& stream, const held_lines& lines) {
    if (lines.used > 0) write_text(stream, lines.text, lines.used);
}
