#include "clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// The sanitizers know nothing of the timer's stack: no instrumented frame
// and no interceptor may run there.
[[gnu::no_sanitize_address]] long long monotonic_ms() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
