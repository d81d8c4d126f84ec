#include "supervise.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "clock.h"
#include "cut_off.h"
#include "output.h"
#include "process_tree.h"

namespace {

struct first_end {
    wait_report report;
    int status;
};

// Blocks until the client or the timer has ended. Other children (one the
// process already had, an orphan of the run that ended) are collected on
// the way and decide nothing.
first_end wait_for_first(const supervised_children& children) {
    for (;;) {
        int status = 0;
        pid_t reported = wait(&status);
        if (reported < 0 && errno == EINTR) continue;
        wait_report report = classify_wait(reported, children);
        if (report != wait_report::other_child) return {report, status};
    }
}

// The client ended within the limit: the timer is killed and collected,
// and what the run left running detached (a persisting ssh master) stays,
// as sftp left it.
[[noreturn]] void end_in_time(const run_settings& settings, const supervised_children& children, int status) {
    kill(children.timer_pid, SIGKILL);
    wait_until_dead(children.timer_pid, monotonic_ms() + KILLED_CHILD_WAIT_MS);
    waitpid(children.timer_pid, nullptr, WNOHANG);
    finish(settings, client_exit_value(status));
}

[[noreturn]] void end_after_failed_wait(const supervised_children& children, const terminal_state& terminal) {
    kill(children.timer_pid, SIGKILL);
    end_run_processes(children.client_pid, children.timer_pid);
    restore_terminal(terminal);
    say(standard_error, "wait failed\n");
    std::exit(1);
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

void finish(const run_settings& settings, int exit_value) {
    if (settings.trace) say(standard_output, "done, exit value is %d\n", exit_value);
    std::exit(exit_value);
}

void supervise(const run_settings& settings, const supervised_children& children,
               const terminal_state& terminal) {
    if (settings.trace) say(standard_output, "this is parent\n");
    const first_end first = wait_for_first(children);
    if (first.report == wait_report::client_ended)
        end_in_time(settings, children, first.status);
    else if (first.report == wait_report::timer_ended)
        cut_off(settings, children, terminal);
    else
        end_after_failed_wait(children, terminal);
}
