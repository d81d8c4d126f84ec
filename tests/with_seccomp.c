// Runs a command under a seccomp filter, as a sandbox would:
//   with_seccomp [-e SYSCALL]... [-n SYSCALL]... [-k SYSCALL]... COMMAND [ARG]...
// -e: the call fails with EPERM (as some container profiles answer)
// -n: it fails with ENOSYS (as on an older kernel)
// -k: the process that makes it is killed with SIGSYS (as a systemd
//     SystemCallFilter= list without it does)
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == NULL) return 125;
    int opt;
    while ((opt = getopt(argc, argv, "+e:n:k:")) != -1) {
        const int call = seccomp_syscall_resolve_name(optarg);
        if (call == __NR_SCMP_ERROR) {
            fprintf(stderr, "with_seccomp: no system call %s here\n", optarg);
            return 125;
        }
        const uint32_t action = opt == 'e'   ? SCMP_ACT_ERRNO(EPERM)
                                : opt == 'n' ? SCMP_ACT_ERRNO(ENOSYS)
                                             : SCMP_ACT_KILL_PROCESS;
        if (seccomp_rule_add(filter, action, call, 0) != 0) return 125;
    }
    if (optind >= argc || seccomp_load(filter) != 0) {
        fprintf(stderr, "usage: with_seccomp [-e|-n|-k SYSCALL]... COMMAND [ARG]...\n");
        return 125;
    }
    execvp(argv[optind], argv + optind);
    perror(argv[optind]);
    return 127;
}
