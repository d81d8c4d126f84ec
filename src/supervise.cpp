#include "supervise.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "incident_log.h"
#include "process_tree.h"

namespace {

void collect(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The client by its own pid and everything descended from it: sftp's ssh
// transport, a ProxyCommand and what that started. The client stays in
// the caller's process group all along, so no group is signalled.
void end_client(const supervised_children& children, const terminal_state& terminal) {
    end_process_tree(children.client_pid);
    collect(children.client_pid);
    restore_terminal(terminal);
}

[[noreturn]] void finish(const run_settings& settings, int exit_value) {
    if (settings.trace) std::printf("done, exit value is %d\n", exit_value);
    std::exit(exit_value);
}

}  // namespace

wait_report classify_wait(pid_t reported, const supervised_children& children) {
    if (reported <= 0) return wait_report::wait_failed;
    if (reported == children.client_pid) return wait_report::client_ended;
    if (reported == children.timer_pid) return wait_report::timer_ended;
    return wait_report::other_child;
}

int client_exit_value(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

void supervise(const run_settings& settings, const supervised_children& children,
               const terminal_state& terminal) {
    if (settings.trace) std::printf("this is parent\n");
    for (;;) {
        int status = 0;
        pid_t reported = wait(&status);
        if (reported < 0 && errno == EINTR) continue;
        switch (classify_wait(reported, children)) {
        case wait_report::client_ended:
            kill(children.timer_pid, SIGKILL);
            collect(children.timer_pid);
            finish(settings, client_exit_value(status));
        case wait_report::timer_ended:
            record_incident();
            std::fputs("killing sftp\n", stderr);
            end_client(children, terminal);
            finish(settings, 1);
        case wait_report::other_child:
            // Already collected by this wait; only our own two decide.
            continue;
        case wait_report::wait_failed:
            kill(children.timer_pid, SIGKILL);
            end_client(children, terminal);
            std::fputs("wait failed\n", stderr);
            std::exit(1);
        }
    }
}
