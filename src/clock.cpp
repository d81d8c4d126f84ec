#include "clock.h"

#include "raw_syscall.h"

// The sanitizers know nothing of the timer's stack: no instrumented frame
// may run there.
[[gnu::no_sanitize_address]] long long monotonic_ms() {
    timespec now{};
    raw_syscall(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
