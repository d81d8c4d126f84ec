// System calls made without the C library's wrappers, for code that runs
// in a child sharing the supervisor's memory (the timer, a child between
// clone and exec): a wrapper would store a failure in errno, which that
// child shares with the supervisor (same thread pointer), and a sanitizer
// would intercept it on a stack it knows nothing of. A failure comes back
// as -errno and nothing else is touched.
#pragma once

#include <sys/syscall.h>
#include <time.h>

#include <cstddef>

// The calls that take a timespec are given the C library's: on the 64-bit
// kernels these calls are written for, it is the kernel's own.
static_assert(sizeof(time_t) == 8 && sizeof(timespec) == 16 && offsetof(timespec, tv_nsec) == 8,
              "raw system calls assume the 64-bit kernel timespec");

#if defined(__x86_64__)
[[gnu::always_inline]] inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                               long e = 0, long f = 0) {
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
[[gnu::always_inline]] inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                               long e = 0, long f = 0) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    register long x5 asm("x5") = f;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}
#else
#error "raw_syscall is written for x86_64 and aarch64"
#endif
