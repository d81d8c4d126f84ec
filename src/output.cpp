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

#include "run_writer.h"

output_stream standard_output{STDOUT_FILENO};
output_stream standard_error{STDERR_FILENO};

int write_directly(int fd, const iovec* given, int count) {
    iovec parts[MAX_BATCH_PARTS];  // edited as the stream takes them
    count = count < MAX_BATCH_PARTS ? count : MAX_BATCH_PARTS;
    for (int i = 0; i < count; ++i) parts[i] = given[i];
    for (int first = 0; first < count;) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        ssize_t put = writev(fd, parts + first, count - first);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        for (; first < count && static_cast<std::size_t>(put) >= parts[first].iov_len; ++first) put -= parts[first].iov_len;
        if (first < count) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + put;
            parts[first].iov_len -= static_cast<std::size_t>(put);
        }
    }
    return 0;
}

namespace {

// Without a writer, only where it cannot make the supervisor wait: a
// socket with MSG_DONTWAIT; a pipe with room, up to PIPE_BUF, taken whole;
// a terminal through a non-blocking description of our own opened through
// /proc (not a pty's master: that would make a new pty). Not a file.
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
    const int error = hand_to_writer(stream.fd, parts, count, stream.given_up);
    if (error == 0) return !stream.given_up;
    if (write_at_once(stream.fd, parts, count)) return true;
    char line[160];
    const int length = std::snprintf(line, sizeof line, "cannot write a line to standard output: no process to write it: %s\n",
                                     std::strerror(error));
    const iovec said{line, static_cast<std::size_t>(length)};
    if (&stream != &standard_error && !standard_error.given_up && length > 0) write_at_once(standard_error.fd, &said, 1);
    return false;
}

bool write_text(output_stream& stream, const char* text, std::size_t size) {
    const iovec piece{const_cast<char*>(text), size};
    return write_parts(stream, &piece, 1);
}

void say(output_stream& stream, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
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
