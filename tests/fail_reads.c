/* Preloaded into the program, fails a read as a pipe or socket that went
 * wrong would, once: FAIL_LARGE_READ=ERRNO fails the first read() of 64 KiB
 * or more from a pipe (a record command's output), FAIL_INT_RECV=ERRNO:SKIP
 * the recv() of an int after SKIP others (the recorder's pid comes first,
 * then the answer of the append). It takes itself out
 * of the environment at once, so that what the program starts runs as
 * usual; forked, the program keeps it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int large_read_error = 0;
static int int_recv_error = 0;
static int int_recvs_to_skip = 0;

static int refused_read(int fd, size_t count) {
    struct stat st;
    if (large_read_error == 0 || count < 65536 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
    errno = large_read_error;
    large_read_error = 0;
    return 1;
}

static int refused_recv(size_t count) {
    if (int_recv_error == 0 || count != sizeof(int)) return 0;
    if (int_recvs_to_skip-- > 0) return 0;
    errno = int_recv_error;
    int_recv_error = 0;
    return 1;
}

ssize_t read(int fd, void *buf, size_t count) {
    if (refused_read(fd, count)) return -1;
    ssize_t (*real)(int, void *, size_t);
    *(void **)&real = dlsym(RTLD_NEXT, "read"); /* as POSIX has it for dlsym */
    return real(fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t size) {
    if (refused_read(fd, count)) return -1;
    ssize_t (*real)(int, void *, size_t, size_t);
    *(void **)&real = dlsym(RTLD_NEXT, "__read_chk");
    return real(fd, buf, count, size);
}

ssize_t recv(int fd, void *buf, size_t count, int flags) {
    if (refused_recv(count)) return -1;
    ssize_t (*real)(int, void *, size_t, int);
    *(void **)&real = dlsym(RTLD_NEXT, "recv");
    return real(fd, buf, count, flags);
}

ssize_t __recv_chk(int fd, void *buf, size_t count, size_t size, int flags) {
    if (refused_recv(count)) return -1;
    ssize_t (*real)(int, void *, size_t, size_t, int);
    *(void **)&real = dlsym(RTLD_NEXT, "__recv_chk");
    return real(fd, buf, count, size, flags);
}

__attribute__((constructor)) static void leave_the_environment(void) {
    const char *large = getenv("FAIL_LARGE_READ"), *answer = getenv("FAIL_INT_RECV");
    if (large != NULL) large_read_error = atoi(large);
    if (answer != NULL) {
        char *colon = NULL;
        int_recv_error = (int)strtol(answer, &colon, 10);
        int_recvs_to_skip = colon != NULL && *colon == ':' ? atoi(colon + 1) : 0;
    }
    unsetenv("FAIL_LARGE_READ");
    unsetenv("FAIL_INT_RECV");
    unsetenv("LD_PRELOAD");
}
