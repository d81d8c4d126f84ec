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

int poll_until(pollfd* watched, int count, deadline until) {
    int got;
    do {
        const long long left = until.left_ms();
        got = poll(watched, static_cast<nfds_t>(count), left > INT_MAX ? INT_MAX : static_cast<int>(left));
    } while (got < 0 && errno == EINTR);
    return got;
}

int poll_until(int fd, short events, deadline until) {
    pollfd watched{fd, events, 0};
    return poll_until(&watched, 1, until);
}
