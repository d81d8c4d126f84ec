/* Installed set-user-ID root by a test: a descendant of the client that
 * changes its credentials wholly (real, effective and saved uid root), so
 * that the user who started it may no longer signal it; then it sleeps.
 * Says "root" once it is. */
#define _GNU_SOURCE
#include <stdio.h>
#include <unistd.h>

int main(void) {
    if (setresuid(0, 0, 0) != 0) return 1;
    if (puts("root") == EOF || fflush(stdout) != 0) return 1;
    sleep(60);
    return 0;
}
