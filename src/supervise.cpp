#include "supervise.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "child_setup.h"
#include "cut_off.h"
#include "output.h"
#include "own_processes.h"
#include "process_tree.h"

namespace {

struct first_end {
    wait_report report;
    int status;
    int end_signal;  // the ending signal another process sent, which ended the run
};

// Blocks until the client or the timer has ended, or an ending signal came
// from another process (the terminal's keys are sftp's). Other children
// (one the process already had, an orphan of the run that ended, a writer)
// are collected on the way and decide nothing. Every signal it takes is
// blocked, so one that comes while it collects stays pending for the next
// sigwaitinfo: none is lost. What has ended is collected before each wait,
// so a SIGCHLD taken by a wait for a writer loses nothing either.
first_end wait_for_first(const supervised_children& children) {
    for (;;) {
        for (;;) {
            int status = 0;
            const pid_t reported = waitpid(-1, &status, WNOHANG);
            if (reported == 0) break;  // nothing more has ended
            if (reported < 0 && errno == EINTR) continue;
            if (reported > 0) forget_own_process(reported);
            const wait_report report = classify_wait(reported, children);
            if (report != wait_report::other_child) return {report, status, 0};
        }
        siginfo_t info;
        const int sig = sigwaitinfo(&taken_signals(), &info);
        if (sig < 0 || sig == SIGCHLD || is_terminal_key(info)) continue;
        return {wait_report::other_child, 0, sig};
    }
}

// The client ended within the limit: the timer is killed and collected,
// and what the run left running detached (a persisting ssh master) stays,
// as sftp left it. The timer only ever sleeps interruptibly, so SIGKILL
// ends it at once and the wait for it needs no bound of its own.
int end_in_time(const supervised_children& children, int status) {
    kill(children.timer_pid, SIGKILL);
    while (waitpid(children.timer_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget_own_process(children.timer_pid);
    say_why_the_client_ended();
    return client_exit_value(status);
}

// Everything the run started ends, as at a cut-off, but nothing is
// recorded and nothing is said but what went wrong: it is not a timeout.
void end_everything(const supervised_children& children, const terminal_state& terminal) {
    kill(children.timer_pid, SIGKILL);
    const walk_report walk = end_process_tree(children.client_pid, KILLED_CHILD_WAIT_MS);
    restore_terminal(terminal);
    held_lines problems;
    hold_walk_problems(problems, walk, children.client_pid);
    write_held_lines(standard_error, problems);
}

// With the trace on, the last line; then the end: by `end_signal` when one
// is given, else by an ending signal that came while the run was being
// ended, else with the exit value.
[[noreturn]] void finish(const run_settings& settings, int exit_value, int end_signal) {
    if (end_signal == 0) end_signal = pending_end_signal();
    if (end_signal != 0) exit_value = 128 + end_signal;
    if (settings.trace) say(standard_output, "done, exit value is %d\n", exit_value);
    if (end_signal != 0) die_of_signal(end_signal);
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
    if (settings.trace) say(standard_output, "this is parent\n");
    const first_end first = wait_for_first(children);
    if (first.end_signal != 0) {
        end_everything(children, terminal);
        finish(settings, 128 + first.end_signal, first.end_signal);
    }
    switch (first.report) {
    case wait_report::client_ended: {
        const int exit_value = end_in_time(children, first.status);
        // Ended by a signal, the run ends by the same one: the caller's
        // shell sees what it sees for a bare sftp (a script stops at Ctrl-C).
        finish(settings, exit_value, WIFSIGNALED(first.status) ? WTERMSIG(first.status) : 0);
    }
    case wait_report::timer_ended:
        finish(settings, cut_off(children, terminal), 0);
    case wait_report::other_child:
    case wait_report::wait_failed:
        break;
    }
    end_everything(children, terminal);
    say(standard_error, "wait failed\n");
    finish(settings, 1, 0);
}
