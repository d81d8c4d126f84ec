#include "clock.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int poll_until(int fd, short events, deadline until) {
    int got;
    do {
        pollfd watched{fd, events, 0};
        const long long left = until.left_ms();
        got = poll(&watched, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    } while (got < 0 && errno == EINTR);
    return got;
}
