#include "supervise.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "child_setup.h"
#include "incident_log.h"
#include "recorder.h"
#include "run_writer.h"
#include "spawn.h"

namespace {

struct first_end {
    wait_report report;
    int status;
    int end_signal;  // the ending signal another process sent, which ended the run
    long long limit_ms = 0;  // limit_reached: when the limit came, on the monotonic clock
};

// Until the client or the timer has ended, or an ending signal came from another process (the
// terminal's keys are sftp's). Children are collected before each wait, so that none is lost to a
// SIGCHLD a writer's wait took. The wait knows the limit too, on the timer's clock: a timer that
// cannot end (stopped, or stuck closing a descriptor on a file system that does not answer)
// defers the cut-off by TIMER_END_WAIT_MS at most.
first_end wait_for_first(const supervised_children& children, const run_start& start, int time_limit) {
    deadline timer_end{};
    for (;;) {
        for (;;) {
            int status = 0;
            const pid_t reported = waitpid(-1, &status, WNOHANG);
            if (reported == 0) break;
            if (reported < 0 && errno == EINTR) continue;
            if (reported > 0) forget_own_process(reported);
            const wait_report report = classify_wait(reported, children);
            if (report != wait_report::other_child) return {report, status, 0};
        }
        long long left = ms_until_limit(start, time_limit);
        if (left == 0) {
            if (timer_end.at_ms == 0) timer_end = deadline::in_ms(TIMER_END_WAIT_MS);
            left = timer_end.left_ms();
            if (left == 0) return {wait_report::limit_reached, 0, 0, timer_end.at_ms - TIMER_END_WAIT_MS};
        }
        // Time suspended does not count here, but ends the timer at the resume.
        const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        siginfo_t info;
        const int sig = sigtimedwait(&taken_signals(), &info, &wait);
        if (sig < 0 || !ends_the_run(info)) continue;
        return {wait_report::other_child, 0, sig};
    }
}

// The timer is killed and collected (it only sleeps interruptibly: SIGKILL ends it at once); what
// the client detached (a persisting ssh master) stays as sftp left it, beside the supervisor.
int end_in_time(const supervised_children& children, int status) {
    kill(children.timer_pid, SIGKILL);
    dismiss_recorder(children.recorder_link);
    while (waitpid(children.timer_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget_own_process(children.timer_pid);
    remove_run_cgroup(children.cgroup, deadline::in_ms(RUN_CGROUP_REMOVE_WAIT_MS));
    say_why_the_client_ended();
    return client_exit_value(status);
}

void restore_terminal(const terminal_state& terminal) {
    if (!terminal.saved) return;
    // Only from the foreground group: from any other, tcsetattr would stop the whole run (SIGTTOU).
    if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    // What sftp wrote goes out under its own settings, as with TCSADRAIN, but a terminal stopped
    // with Ctrl-S is waited for OUTPUT_WAIT_MS at most.
    const deadline drained = deadline::in_ms(OUTPUT_WAIT_MS);
    for (int queued = 0; ioctl(STDIN_FILENO, TIOCOUTQ, &queued) == 0 && queued > 0 && !drained.passed();) {
        timespec step{0, 5 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    // Nothing more can be done for a terminal that refuses them.
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal.attributes);
}

// The client's tree killed, the run's cgroup removed and the terminal given back.
walk_report end_run(const supervised_children& children, const terminal_state& terminal, int client_wait_ms) {
    const walk_report walk = end_process_tree(children.client_pid, client_wait_ms, children.cgroup);
    remove_run_cgroup(children.cgroup, deadline::in_ms(RUN_CGROUP_REMOVE_WAIT_MS));
    restore_terminal(terminal);
    return walk;
}

constinit captured_record record;

// The record is taken while the client still runs, its deadlines from `limit_ms` however late the
// timer's end came, and appended once the run has ended; each step is bounded (bounds.h).
int cut_off(const supervised_children& children, const terminal_state& terminal, long long limit_ms) {
    const recorder by = take_recorder(children.recorder_link);
    bool recorder_holds_record = false;
    if (by.pid > 0)
        recorder_holds_record = capture_by_recorder(by, record, limit_ms);
    else
        capture_record(record, limit_ms);
    const walk_report walk =
        end_run(children, terminal, killed_client_wait_ms(client_in_exec(), record.lookup_skipped_entries));
    held_lines said;
    hold_line(said, "%.*s", static_cast<int>(record.complaints.used), record.complaints.text);
    hold_line(said, "killing sftp\n");
    hold_line(said, "%.*s", static_cast<int>(record.notes.used), record.notes.text);
    hold_walk_problems(said, walk, children.client_pid);
    if (by.pid < 0)
        append_record(record.text, record.size, said);
    else if (recorder_holds_record)
        append_by_recorder(by, said);
    // One batch: the stream waits once, however many lines there are.
    write_held_lines(standard_error, said);
    return 1;
}

// As at a cut-off, but no timeout: nothing is recorded, nothing said but what went wrong.
void end_everything(const supervised_children& children, const terminal_state& terminal) {
    kill(children.timer_pid, SIGKILL);
    dismiss_recorder(children.recorder_link);
    const walk_report walk = end_run(children, terminal, KILLED_CHILD_WAIT_MS);
    held_lines problems;
    hold_walk_problems(problems, walk, children.client_pid);
    write_held_lines(standard_error, problems);
}

// The trace's last line, then the end: by `end_signal`, else by one that
// came while the run was ended, else with the exit value.
[[noreturn]] void finish(const run_settings& settings, int exit_value, int end_signal) {
    if (end_signal == 0) end_signal = pending_end_signal();
    if (end_signal != 0) exit_value = 128 + end_signal;
    if (settings.trace) say(standard_output, "done, exit value is %d\n", exit_value);
    land_output();
    if (end_signal != 0) die_of_signal(end_signal);
    std::exit(exit_value);
}

}  // namespace

terminal_state save_terminal() {
    terminal_state terminal;
    terminal.saved = tcgetattr(STDIN_FILENO, &terminal.attributes) == 0;
    return terminal;
}

wait_report classify_wait(pid_t reported, const supervised_children& children) {
    if (reported <= 0) return wait_report::wait_failed;
    if (reported == children.client_pid) return wait_report::client_ended;
    if (reported == children.timer_pid) return wait_report::timer_ended;
    return wait_report::other_child;
}

int client_exit_value(int wait_status) {
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

int killed_client_wait_ms(bool client_in_exec, bool lookup_skipped_entries) {
    return client_in_exec && lookup_skipped_entries ? KILLED_IN_HUNG_LOOKUP_WAIT_MS : KILLED_CHILD_WAIT_MS;
}

void hold_walk_problems(held_lines& lines, const walk_report& walk, pid_t client) {
    const bool cgroup_killed = walk.cgroup_killed;
    // The run's cgroup ended its whole tree, what it detached included.
    if (walk.not_adopted_error != 0 && !walk.no_proc && !cgroup_killed)
        hold_line(lines, "sftp's detached processes cannot be followed here (%s): its tree was ended as far as /proc shows it\n",
                  std::strerror(walk.not_adopted_error));
    if (walk.no_proc && !cgroup_killed)
        hold_line(lines, "no /proc to follow sftp's processes by: only sftp itself was killed\n");
    else if (!walk.no_proc && walk.unfollowed_error != 0)
        hold_line(lines, "some of sftp's processes could not be followed: %s\n", std::strerror(walk.unfollowed_error));
    if (walk.refused > 0)
        hold_line(lines, "process %d of sftp's could not be killed: %s\n", static_cast<int>(walk.refused),
                  std::strerror(walk.refused_error));
    if (!walk.root_died)
        hold_line(lines, "sftp (process %d) did not end when killed; it is left to init\n", static_cast<int>(client));
}

void supervise(const run_settings& settings, const supervised_children& children,
               const terminal_state& terminal, const run_start& start) {
    if (settings.trace) say(standard_output, "this is parent\n");
    const first_end first = wait_for_first(children, start, settings.time_limit);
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
    case wait_report::limit_reached:
        // Collected, bounded, so that its place (under a process limit, the last) is the record's;
        // one that cannot die stays noted as own, never a member of the run's tree.
        kill(children.timer_pid, SIGKILL);
        collect_own_process(children.timer_pid);
        [[fallthrough]];
    case wait_report::timer_ended:
        finish(settings, cut_off(children, terminal, first.limit_ms != 0 ? first.limit_ms : monotonic_ms()), 0);
    case wait_report::other_child:
    case wait_report::wait_failed:
        break;
    }
    end_everything(children, terminal);
    say(standard_error, "wait failed\n");
    finish(settings, 1, 0);
}
