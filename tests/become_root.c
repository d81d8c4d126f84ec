/* Installed set-user-ID root by a test: a descendant of the client that
 * changes its credentials wholly (real, effective and saved uid root), so
 * that the user who started it may no longer signal it; then it sleeps.
 * With an argument it only says "root" once it is, and ends.
 *   become_root [probe] */
#define _GNU_SOURCE
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    (void)argv;
    if (setresuid(0, 0, 0) != 0) return 1;
    if (argc > 1) return puts("root") == EOF ? 1 : 0;
    sleep(60);
    return 0;
}
