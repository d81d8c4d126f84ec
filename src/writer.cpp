#include "writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "bounds.h"
#include "clock.h"
#include "own_processes.h"

namespace {

// Moves `first`, and the part it names, past `put` bytes written.
void skip_written(iovec* parts, int count, int& first, std::size_t put) {
    while (first < count && put >= parts[first].iov_len) put -= parts[first++].iov_len;
    if (first < count) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + put;
        parts[first].iov_len -= put;
    }
}

// In the writer: the whole batch on the stream, blocking as the stream does.
int write_parts_blocking(int fd, iovec* parts, int count) {
    for (int first = 0; first < count;) {
        const ssize_t put = writev(fd, parts + first, count - first);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        skip_written(parts, count, first, static_cast<std::size_t>(put));
    }
    return 0;
}

// In the writer: the batch, after a first step once it runs, then what
// came of it as a second. The record's writer holds none of the run's
// output and is in a session of its own, so that neither a reader of the
// output nor a hang-up of the terminal waits for it or ends it; a stream's
// holds no directory.
void write_in_writer(const void* arg, int steps_fd) {
    const batch& b = *static_cast<const batch*>(arg);
    if (b.append_to != nullptr)
        setsid();  // cannot fail: a forked child leads no process group
    else if (chdir("/") != 0)
        return;
    const unsigned char started = 0;
    if (write(steps_fd, &started, 1) != 1) return;
    iovec parts[MAX_BATCH_PARTS];
    int count = 0;
    for (int i = 0; i < b.count && count < MAX_BATCH_PARTS; ++i)
        if (b.parts[i].iov_len > 0) parts[count++] = b.parts[i];
    const int error = b.append_to == nullptr ? write_parts_blocking(b.fd, parts, count)
                      : count == 0           ? 0
                                             : append_to_file(b.append_to, static_cast<const char*>(parts[0].iov_base),
                                                              parts[0].iov_len, APPEND_STREAM_WAIT_MS);
    const unsigned char result = static_cast<unsigned char>(error < 255 ? error : 255);
    if (write(steps_fd, &result, 1) != 1) return;
}

}  // namespace

batch_report write_batch(const batch& b, long long wait_ms) {
    batch_report report;
    const own_child writer = start_own_process(own_kind::writer, write_in_writer, &b, b.fd);
    if (writer.pid < 0) {
        report.error = errno;
        return report;
    }
    report.writer = writer.pid;
    unsigned char byte = 0;
    int got = next_step(writer.steps, deadline::in_ms(NEW_PROCESS_START_WAIT_MS), byte);
    const long long began = monotonic_ms();
    if (got == 1) got = next_step(writer.steps, deadline{began + wait_ms}, byte);
    report.waited_ms = monotonic_ms() - began;
    close(writer.steps);
    if (got != 0) collect_own_process(writer.pid);
    if (got == 0) {
        report.outcome = batch_outcome::late;
    } else if (got < 0) {
        report.outcome = batch_outcome::failed;
        report.error = b.append_to != nullptr ? EIO : EPIPE;  // a stream's writer dies of its broken pipe
    } else {
        report.error = byte;
        report.outcome = byte == 0 ? batch_outcome::written : batch_outcome::failed;
    }
    return report;
}

namespace {

// True unless the directory that holds `path` can be written by this user
// alone (as far as its owner and mode tell).
bool others_may_write_beside(const char* path) {
    char dir[PATH_MAX] = ".";
    if (const char* slash = std::strrchr(path, '/')) {
        const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        if (length >= sizeof dir) return true;
        std::memcpy(dir, path, length);
        dir[length] = '\0';
    }
    struct stat st;
    return stat(dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

int append_to_file(const char* path, const char* data, std::size_t size, int time_limit_ms) {
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const bool shared = others_may_write_beside(path);
    if (shared) flags |= O_NOFOLLOW;
    // Non-blocking, so that neither a FIFO without a reader (ENXIO at once)
    // nor one whose reader has stopped reading holds the append up.
    int fd = open(path, flags, 0666);
    if (fd < 0) return shared && errno == ELOOP ? APPEND_FOREIGN_LINK : errno;
    // A write across the file-size limit would land part of the record.
    struct stat st;
    rlimit size_limit;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && getrlimit(RLIMIT_FSIZE, &size_limit) == 0 &&
        size_limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(st.st_size) + size > size_limit.rlim_cur) {
        close(fd);
        return EFBIG;
    }
    const deadline until = deadline::in_ms(time_limit_ms);
    const std::size_t whole = size;
    int error = 0;
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put > 0) {
            data += put;
            size -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) {
            error = errno;
            break;
        }
        // Nothing taken (EAGAIN, or a write of nothing): wait, bounded.
        if (until.passed()) {
            error = size < whole ? APPEND_CUT_SHORT : ETIMEDOUT;
            break;
        }
        poll_until(fd, POLLOUT, until);
    }
    close(fd);
    return error;
}
