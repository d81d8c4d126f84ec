/* Preloaded into the program, refuses every realloc (the program grows its
 * lists of processes with it), as a machine out of memory would. It takes
 * itself out of the environment at once, so that what the program starts
 * runs as usual. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

void* realloc(void* old, size_t size) {
    (void)old;
    (void)size;
    errno = ENOMEM;
    return NULL;
}

__attribute__((constructor)) static void leave_the_environment(void) { unsetenv("LD_PRELOAD"); }
