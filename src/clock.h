// What it guarantees: every bounded wait ends at one absolute point on the monotonic clock,
// however often it is resumed; nothing standard does, as poll's and sigtimedwait's timeouts start
// over at each call.
#pragma once

long long monotonic_ms();

struct deadline {
    long long at_ms = 0;

    static deadline in_ms(long long ms) { return {monotonic_ms() + ms}; }
    long long left_ms() const {
        const long long left = at_ms - monotonic_ms();
        return left > 0 ? left : 0;
    }
    bool passed() const { return left_ms() == 0; }
    deadline earlier(deadline other) const { return other.at_ms < at_ms ? other : *this; }
};

// Until `fd` has one of `events` (or an error or hang-up) or `until`,
// whatever interrupts: above 0 when ready, 0 at the deadline, below on error.
int poll_until(int fd, short events, deadline until);
// The same for several descriptors (poll's own array).
struct pollfd;
int poll_until(pollfd* watched, int count, deadline until);
