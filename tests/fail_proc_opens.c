/* Preloaded into the program, fails its first opens under /proc as a
 * process short of descriptors or memory would for a moment, then lets the
 * rest through: FAIL_PROC_OPENS=COUNT:ERRNO (3:24 fails three with
 * EMFILE). It takes itself out of the environment at once, so that what
 * the program starts runs as usual. */
#define _GNU_SOURCE
/* Each call under its own name: with 64-bit offsets open would be open64. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static int left = 0;
static int error = 0;

static int refused(const char *path) {
    if (left <= 0 || strncmp(path, "/proc/", 6) != 0) return 0;
    --left;
    errno = error;
    return 1;
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define PASS_ON(name)                                                                    \
    int name(const char *path, int flags, ...) {                                         \
        va_list args;                                                                    \
        va_start(args, flags);                                                           \
        const mode_t mode = mode_of(flags, args);                                        \
        va_end(args);                                                                    \
        if (refused(path)) return -1;                                                    \
        int (*real)(const char *, int, ...);                                             \
        *(void **)&real = dlsym(RTLD_NEXT, #name); /* as POSIX has it for dlsym */       \
        return real(path, flags, mode);                                                  \
    }
PASS_ON(open)
PASS_ON(open64)

/* What a fortified build calls. */
#define PASS_ON_2(name)                                                                  \
    int name(const char *path, int flags) {                                              \
        if (refused(path)) return -1;                                                    \
        int (*real)(const char *, int);                                                  \
        *(void **)&real = dlsym(RTLD_NEXT, #name);                                       \
        return real(path, flags);                                                        \
    }
PASS_ON_2(__open_2)
PASS_ON_2(__open64_2)

__attribute__((constructor)) static void leave_the_environment(void) {
    const char *plan = getenv("FAIL_PROC_OPENS");
    if (plan != NULL) {
        char *colon = NULL;
        left = (int)strtol(plan, &colon, 10);
        error = colon != NULL && *colon == ':' ? atoi(colon + 1) : EMFILE;
    }
    unsetenv("FAIL_PROC_OPENS");
    unsetenv("LD_PRELOAD");
}
