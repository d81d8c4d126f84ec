#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"

output_stream standard_output{STDOUT_FILENO};
output_stream standard_error{STDERR_FILENO};

namespace {

constexpr int MAX_PARTS = 8;

bool wait_writable(int fd, long long deadline) {
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd writable{fd, POLLOUT, 0};
        const int got = poll(&writable, 1, static_cast<int>(left));
        // An error or hang-up shows on the write that follows.
        if (got > 0) return true;
        if (got < 0 && errno != EINTR) return true;
    }
}

long put_parts(const output_stream& stream, iovec* parts, int count) {
    switch (stream.kind) {
    case output_kind::own_nonblocking:
        return writev(stream.own_fd, parts, count);
    case output_kind::socket: {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        return sendmsg(stream.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    case output_kind::unknown:
    case output_kind::shared_polled:
        break;
    }
    return writev(stream.fd, parts, count);
}

}  // namespace

output_stream open_output_stream(int fd) {
    output_stream stream;
    stream.fd = fd;
    stream.kind = output_kind::shared_polled;
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0) {
        stream.given_up = true;  // closed, or not open for writing
        return stream;
    }
    if (S_ISSOCK(st.st_mode)) {
        stream.kind = output_kind::socket;
        return stream;
    }
    if (!S_ISFIFO(st.st_mode)) return stream;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) {
        // ENXIO: a pipe or FIFO that nobody reads any more. Otherwise (a
        // pipe of another user) the shared descriptor is used, with a wait
        // for poll before each write.
        if (errno == ENXIO) stream.given_up = true;
        return stream;
    }
    // Above the standard descriptors, so that none of them is ever taken by
    // it when the caller left one closed.
    int moved = fcntl(own, F_DUPFD_CLOEXEC, 3);
    if (moved >= 0) {
        close(own);
        own = moved;
    }
    stream.own_fd = own;
    stream.kind = output_kind::own_nonblocking;
    return stream;
}

bool write_parts(output_stream& stream, const iovec* parts, int count) {
    if (stream.kind == output_kind::unknown) stream = open_output_stream(stream.fd);
    if (stream.given_up) return false;
    iovec left[MAX_PARTS];
    int used = 0;
    for (int i = 0; i < count && used < MAX_PARTS; ++i)
        if (parts[i].iov_len > 0) left[used++] = parts[i];
    const int waited_fd = stream.kind == output_kind::own_nonblocking ? stream.own_fd : stream.fd;
    const long long began = monotonic_ms();
    const long long deadline = began + stream.wait_left_ms;
    int first = 0;
    while (first < used) {
        if (stream.kind == output_kind::shared_polled && !wait_writable(waited_fd, deadline)) break;
        long put = put_parts(stream, left + first, used - first);
        if (put < 0 && errno == EINTR) continue;
        // Nothing taken: a full pipe or socket (EAGAIN), or a write of
        // nothing, waits for the stream, bounded; any other error ends it.
        if (put < 0 && errno != EAGAIN) break;
        if (put <= 0) {
            if (stream.kind == output_kind::shared_polled || wait_writable(waited_fd, deadline)) continue;
            break;
        }
        size_t rest = static_cast<size_t>(put);
        while (first < used && rest >= left[first].iov_len) rest -= left[first++].iov_len;
        if (first < used) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + rest;
            left[first].iov_len -= rest;
        }
    }
    const long long waited = monotonic_ms() - began;
    stream.wait_left_ms = waited < stream.wait_left_ms ? stream.wait_left_ms - waited : 0;
    if (first == used && stream.wait_left_ms > 0) return true;
    stream.given_up = true;
    return first == used;
}

bool write_text(output_stream& stream, const char* text, size_t size) {
    iovec piece{const_cast<char*>(text), size};
    return write_parts(stream, &piece, 1);
}

bool write_line(output_stream& stream, std::initializer_list<const char*> parts) {
    iovec line[MAX_PARTS];
    int count = 0;
    for (const char* part : parts) {
        if (count == MAX_PARTS - 1) break;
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
    if (static_cast<size_t>(length) >= sizeof text) text[sizeof text - 2] = '\n';
    write_text(stream, text, std::strlen(text));
}

void hold_line(held_lines& lines, const char* format, ...) {
    char* end = lines.text + lines.used;
    const size_t room = sizeof lines.text - lines.used;
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(end, room, format, args);
    va_end(args);
    // A line that does not fit whole is left out, never cut.
    if (length > 0 && static_cast<size_t>(length) < room) lines.used += static_cast<size_t>(length);
}

void write_held_lines(output_stream& stream, const held_lines& lines) {
    if (lines.used > 0) write_text(stream, lines.text, lines.used);
}
