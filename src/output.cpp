#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "helper.h"

output_stream standard_output{STDOUT_FILENO};
output_stream standard_error{STDERR_FILENO};

namespace {

constexpr int MAX_PARTS = 8;

// An error or hang-up shows on the write that follows.
bool wait_writable(int fd, deadline until) { return !until.passed() && poll_until(fd, POLLOUT, until) != 0; }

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
    case output_kind::never_blocks:
    case output_kind::through_helper:
        break;
    }
    return writev(stream.fd, parts, count);
}

// Moves `first`, and the part it names, past `put` bytes written.
void skip_written(iovec* parts, int count, int& first, size_t put) {
    while (first < count && put >= parts[first].iov_len) put -= parts[first++].iov_len;
    if (first < count) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + put;
        parts[first].iov_len -= put;
    }
}

struct line_job {
    int fd;
    iovec* parts;
    int count;
};

// In a helper: writes the line on the shared descriptor, blocking as long
// as the stream makes it.
int write_line_job(void* arg) {
    line_job& job = *static_cast<line_job*>(arg);
    // Given up on, it still lands the line once the stream takes it (a
    // file on a disk that is only slow), after the supervisor if need be.
    prctl(PR_SET_PDEATHSIG, 0UL, 0UL, 0UL, 0UL);
    for (int first = 0; first < job.count;) {
        const ssize_t put = writev(job.fd, job.parts + first, job.count - first);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return 1;
        skip_written(job.parts, job.count, first, static_cast<size_t>(put));
    }
    return 0;
}

// A regular file or a device can block any write for good (a file system
// that stops answering, a terminal stopped with Ctrl-S), and poll says
// nothing of it: the line is written by a helper, which the stream's wait
// bounds. A stream whose helper did not finish is given up; the helper is
// left to land its line when the stream takes it.
bool write_through_helper(output_stream& stream, iovec* parts, int count) {
    line_job job{stream.fd, parts, count};
    helper writer = start_helper(write_line_job, &job, stream.fd);
    // No process to write it (at the process limit, the very message that
    // says so): written here, as the stream takes it.
    if (writer.pid < 0) return write_line_job(&job) == 0;
    int status = 1;
    long long asleep = 0;
    const long long began = monotonic_ms();
    const bool finished = await_helper(writer, static_cast<int>(stream.wait_left_ms),
                                       deadline::in_ms(stream.load_left_ms), status, &asleep, true);
    const long long waited = monotonic_ms() - began;
    stream.wait_left_ms = asleep < stream.wait_left_ms ? stream.wait_left_ms - asleep : 0;
    stream.load_left_ms = waited < stream.load_left_ms ? stream.load_left_ms - waited : 0;
    const bool taken = finished && status == 0;
    if (!taken || stream.wait_left_ms == 0 || stream.load_left_ms == 0) stream.given_up = true;
    return taken;
}

}  // namespace

output_stream open_output_stream(int fd) {
    output_stream stream;
    stream.fd = fd;
    stream.kind = output_kind::through_helper;
    // The type as the kernel already knows it: without AT_STATX_DONT_SYNC a
    // file on a network file system would be asked about, and might not
    // answer.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        stream.given_up = true;  // closed, or not open for writing
        return stream;
    }
#if CUTOFFRUN_HAVE_STATX
    struct statx st {};
    // Without it (ENOSYS, or EPERM from a sandbox) fstat would ask the file
    // system: the stream is written through a helper, which may wait.
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0) return stream;
    if (S_ISSOCK(st.stx_mode)) {
        stream.kind = output_kind::socket;
        return stream;
    }
    if (S_ISCHR(st.stx_mode) && st.stx_rdev_major == 1 &&
        (st.stx_rdev_minor == 3 || st.stx_rdev_minor == 5 || st.stx_rdev_minor == 7)) {
        stream.kind = output_kind::never_blocks;  // /dev/null, /dev/zero, /dev/full
        return stream;
    }
    if (!S_ISFIFO(st.stx_mode)) return stream;
#else
    return stream;
#endif
    // A pipe is opened again through /proc, which touches no file system; a
    // FIFO with a name lives on one, and is written through a helper.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char link[16] = {};
    if (readlink(path, link, sizeof link - 1) < 5 || std::strncmp(link, "pipe:", 5) != 0) return stream;
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) {
        // ENXIO: a pipe that nobody reads any more. Otherwise (a pipe of
        // another user) it is written through a helper.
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
    if (stream.kind == output_kind::through_helper) return write_through_helper(stream, left, used);
    const int waited_fd = stream.kind == output_kind::own_nonblocking ? stream.own_fd : stream.fd;
    // A device that never blocks is written as it is.
    const bool polled = stream.kind == output_kind::never_blocks;
    const long long began = monotonic_ms();
    const deadline until{began + stream.wait_left_ms};
    int first = 0;
    while (first < used) {
        if (polled && !wait_writable(waited_fd, until)) break;
        long put = put_parts(stream, left + first, used - first);
        if (put < 0 && errno == EINTR) continue;
        // Nothing taken: a full pipe or socket (EAGAIN), or a write of
        // nothing, waits for the stream, bounded; any other error ends it.
        if (put < 0 && errno != EAGAIN) break;
        if (put <= 0) {
            if (polled || wait_writable(waited_fd, until)) continue;
            break;
        }
        skip_written(left, used, first, static_cast<size_t>(put));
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
