#include "append_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"

int append_to_file(const char* name, const char* data, std::size_t size, int time_limit_ms) {
    struct stat here;
    const bool shared = stat(".", &here) != 0 || here.st_uid != geteuid() || (here.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
    const deadline until = deadline::in_ms(time_limit_ms);
    // Non-blocking, so that no FIFO, without a reader (ENXIO at once) or with a stalled one,
    // holds the append up, and another process's lease (an NFS delegation, a Samba oplock) makes
    // the open answer EWOULDBLOCK while the kernel asks for it back: retried to the deadline,
    // where a blocking open would wait the break time (45 s by default), which no open can bound.
    int fd = open(name, flags, 0666);
    while (fd < 0 && errno == EWOULDBLOCK && !until.passed()) {
        poll(nullptr, 0, static_cast<int>(until.left_ms() < 10 ? until.left_ms() : 10));
        fd = open(name, flags, 0666);
    }
    if (fd < 0) return shared && errno == ELOOP ? APPEND_FOREIGN_LINK : errno;
    struct stat st;
    rlimit size_limit;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && getrlimit(RLIMIT_FSIZE, &size_limit) == 0 &&
        size_limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(st.st_size) + size > size_limit.rlim_cur) {
        close(fd);
        return EFBIG;
    }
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

const char* describe_append_failure(int error) {
    switch (error) {
    case ENXIO:
        return "it is a FIFO that nobody reads";
    case ETIMEDOUT:
        return "it did not take the record in time";
    case EWOULDBLOCK:
        return "another process holds a lease on it and did not give it up in time";
    case APPEND_CUT_SHORT:
        return "it took only part of the record in time";
    case APPEND_FOREIGN_LINK:
        return "it is a symbolic link in a directory that other users can write to";
    default:
        return std::strerror(error);
    }
}
