#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "append_file.h"
#include "child_setup.h"
#include "clock.h"
#include "spawn.h"

output_stream standard_output{STDOUT_FILENO};
output_stream standard_error{STDERR_FILENO};

namespace {

// In the writer: the whole batch on the stream, blocking as the stream does.
int write_parts_blocking(int fd, iovec* parts, int count) {
    for (int first = 0; first < count;) {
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

// In the writer: what it holds, then the batch, written as the caller left
// the stream, or appended; 0 or an errno. The record's writer holds nothing
// of the run but `steps_fd` and is in a session of its own: waited for by
// no reader, ended by no hang-up. A stream's writer lets go of the caller's
// pipes and sockets (a reader may wait for their end) and holds no
// directory, but keeps the caller's files until its exit, so that it lands
// its lines before it may wait on closing one.
int write_batch_here(const batch& b, int steps_fd) {
    if (b.append_to != nullptr) {
        close_other_descriptors(steps_fd, -1);
        setsid();  // cannot fail: a forked child leads no process group
    } else {
        close_pipes_and_sockets(b.fd, steps_fd);
        if (chdir("/") != 0) return errno;
    }
    iovec parts[MAX_BATCH_PARTS];
    int count = 0;
    for (int i = 0; i < b.count && count < MAX_BATCH_PARTS; ++i)
        if (b.parts[i].iov_len > 0) parts[count++] = b.parts[i];
    const int error = b.append_to == nullptr ? write_parts_blocking(b.fd, parts, count)
                      : count == 0           ? 0
                                             : append_to_file(b.append_to, static_cast<const char*>(parts[0].iov_base),
                                                              parts[0].iov_len, APPEND_STREAM_WAIT_MS);
    return error < 255 ? error : 255;
}

// In the writer: a first step once it runs, the batch, then what came of it.
void write_in_writer(const void* arg, int steps_fd) {
    const unsigned char started = 0;
    if (write(steps_fd, &started, 1) != 1) return;
    const unsigned char result = static_cast<unsigned char>(write_batch_here(*static_cast<const batch*>(arg), steps_fd));
    if (write(steps_fd, &result, 1) != 1) return;
}

// Without a descriptor for the steps (a descriptor limit all but used
// up), a writer all the same: its exit status says what came of the
// batch, and its wait counts from the fork.
batch_report write_batch_without_steps(const batch& b, long long wait_ms) {
    batch_report report;
    const long long began = monotonic_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        hand_back_caller_state();
        _exit(write_batch_here(b, -1));
    }
    report.error = errno;
    if (pid < 0) return report;
    report.writer = pid;
    int status = 0;
    const bool noted = note_own_process(pid, own_kind::writer);
    if (!wait_for_child(pid, deadline{began + NEW_PROCESS_START_WAIT_MS + wait_ms})) {
        report.outcome = batch_outcome::late;
    } else if (waitpid(pid, &status, 0) == pid) {
        if (noted) forget_own_process(pid);
        report.error = WIFEXITED(status) ? WEXITSTATUS(status) : EPIPE;
        report.outcome = report.error == 0 ? batch_outcome::written : batch_outcome::failed;
    }
    report.waited_ms = monotonic_ms() - began;
    return report;
}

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

void write_directly(int fd, const iovec* parts, int count) {
    iovec copy[MAX_BATCH_PARTS];
    int used = 0;
    for (int i = 0; i < count && used < MAX_BATCH_PARTS; ++i)
        if (parts[i].iov_len > 0) copy[used++] = parts[i];
    write_parts_blocking(fd, copy, used);
}

batch_report write_batch(const batch& b, long long wait_ms) {
    batch_report report;
    const own_child writer = start_own_process(own_kind::writer, write_in_writer, &b, KEEP_EVERY_DESCRIPTOR);
    if (writer.pid < 0) {
        report.error = errno;
        return report.error == EMFILE || report.error == ENFILE ? write_batch_without_steps(b, wait_ms) : report;
    }
    report.writer = writer.pid;
    unsigned char byte = 0;
    int got = next_step(writer.steps, deadline::in_ms(NEW_PROCESS_START_WAIT_MS), byte);
    const long long began = monotonic_ms();
    if (got == 1) got = next_step(writer.steps, deadline{began + wait_ms}, byte);
    report.waited_ms = monotonic_ms() - began;
    close(writer.steps);
    if (got != 0) collect_own_process(writer.pid);
    if (got == 1)
        report.error = byte;
    else if (got < 0)
        report.error = b.append_to != nullptr ? EIO : EPIPE;  // a stream's writer dies of its broken pipe
    report.outcome = got == 0 ? batch_outcome::late : report.error == 0 ? batch_outcome::written : batch_outcome::failed;
    return report;
}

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
    char line[160];
    const int length = std::snprintf(line, sizeof line, "cannot write a line to standard output: no process to write it: %s\n",
                                     std::strerror(report.error));
    const iovec said{line, static_cast<std::size_t>(length)};
    if (&stream != &standard_error && !standard_error.given_up && length > 0) write_at_once(standard_error.fd, &said, 1);
    return false;
}

bool write_text(output_stream& stream, const char* text, std::size_t size) {
    const iovec piece{const_cast<char*>(text), size};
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
