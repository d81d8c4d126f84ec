#include "clock.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int poll_until(int fd, short events, deadline until) {
    int got;
    do {
        pollfd watched{fd, events, 0};
        got = poll(&watched, 1, until.poll_timeout());
    } while (got < 0 && errno == EINTR);
    return got;
}
