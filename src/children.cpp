#include "children.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bounds.h"
#include "child_setup.h"
#include "cmdline.h"
#include "output.h"
#include "process_tree.h"
#include "recorder.h"
#include "run_writer.h"
#include "spawn.h"

namespace {

constexpr char CHILDREN_TRACE_LINES[] = "this is child 1 (sftp)\nthis is child 2 (sleep)\n";
constexpr char EXEC_FAILED_LINE[] = "execlp failed for sftp\n";

// Where the client leaves the errno of a failed exec.
int client_exec_error_fd = -1;

// Without a client, directly (output.h); with one, as every line of the run.
[[noreturn]] void fail(const char* message, bool client_started) {
    if (client_started) {
        say(standard_error, "%s", message);
        land_output();
    } else {
        const iovec line{const_cast<char*>(message), std::strlen(message)};
        write_directly(STDERR_FILENO, &line, 1);
    }
    std::exit(1);
}

// With a cgroup of the run's, the timer learns of the supervisor's death by
// this signal, caught: the handler itself ends the run's cgroup, as the
// supervisor would have, whatever the timer was doing (a flag looked at
// between sleeps misses one that comes just before the sleep). One sent by
// anyone else does what the caller left it to do: ignored, or the end.
constexpr int SUPERVISOR_GONE_SIGNAL = SIGUSR2;
struct {
    pid_t supervisor;
    run_cgroup cgroup;
    bool caller_ignores;
} timer_watch;
void on_supervisor_gone(int, siginfo_t* info, void*) {
    // The parent-death signal comes as one the supervisor sent (it sends
    // the timer no other), which also tells its death where a thread of it
    // outlives the one that forked the timer (an emulator's), and getppid
    // still names it.
    const bool from_supervisor = info->si_code == SI_USER && info->si_pid == timer_watch.supervisor;
    if (from_supervisor || getppid() != timer_watch.supervisor) {
        end_run_cgroup_left(timer_watch.cgroup);
        _exit(1);
    }
    if (timer_watch.caller_ignores) return;
    signal(SUPERVISOR_GONE_SIGNAL, SIG_DFL);
    raise(SUPERVISOR_GONE_SIGNAL);  // taken as the handler returns
}

// Forks the timer, due `seconds` after `start`, noted as the supervisor's
// own. It ends with status 0 then, having left the recorder, or dies with
// the supervisor (first ending the run's cgroup, where there is one).
pid_t start_timer(const run_start& start, int seconds, int recorder_end, const run_cgroup& cgroup) {
    timespec wake_up = start.at;
    wake_up.tv_sec += seconds;
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid > 0) {
        setpgid(pid, pid);
        if (!note_own_process(pid, own_kind::timer)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            errno = EAGAIN;
            return -1;
        }
    }
    if (pid != 0) return pid;
    // In a group of its own: what is sent to the run's group (the terminal's
    // keys, a `timeout` of the whole group) is the supervisor's to judge; a
    // signal sent to the timer itself ends it, and so the limit.
    hand_back_caller_state();
    setpgid(0, 0);
    if (cgroup.dir < 0) {
        die_with_supervisor(SIGKILL, supervisor);
    } else {
        timer_watch = {supervisor, cgroup, false};
        struct sigaction callers{}, caught{};
        caught.sa_sigaction = on_supervisor_gone;
        caught.sa_flags = SA_SIGINFO;
        sigemptyset(&caught.sa_mask);
        sigaction(SUPERVISOR_GONE_SIGNAL, &caught, &callers);
        timer_watch.caller_ignores = callers.sa_handler == SIG_IGN;
        sigset_t gone;
        sigemptyset(&gone);
        sigaddset(&gone, SUPERVISOR_GONE_SIGNAL);
        sigprocmask(SIG_UNBLOCK, &gone, nullptr);
        prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SUPERVISOR_GONE_SIGNAL), 0UL, 0UL, 0UL);
        if (getppid() != supervisor) {
            end_run_cgroup_left(cgroup);
            _exit(1);
        }
    }
    // Now, while they answer: its end and the recorder's must never wait
    // on a descriptor of the caller's.
    close_other_descriptors(recorder_end, cgroup.dir);
    // Towards a time fixed when the run began, however it is interrupted.
    while (clock_nanosleep(start.clock, TIMER_ABSTIME, &wake_up, nullptr) == EINTR) {
    }
    // The recorder has the caller's disposition; it learns of the
    // supervisor's death from its link.
    if (cgroup.dir >= 0) signal(SUPERVISOR_GONE_SIGNAL, timer_watch.caller_ignores ? SIG_IGN : SIG_DFL);
    leave_recorder(recorder_end, cgroup);
    _exit(0);
}

}  // namespace

run_start mark_run_start() {
    run_start start;
    if (clock_gettime(CLOCK_BOOTTIME, &start.at) == 0)
        start.clock = CLOCK_BOOTTIME;
    else
        clock_gettime(CLOCK_MONOTONIC, &start.at);
    return start;
}

long long ms_until_limit(const run_start& start, int seconds) {
    timespec now{};
    clock_gettime(start.clock, &now);
    const long long left_ns = (static_cast<long long>(start.at.tv_sec) + seconds - now.tv_sec) * 1000000000LL +
                              (start.at.tv_nsec - now.tv_nsec);
    return left_ns > 0 ? (left_ns + 999999) / 1000000 : 0;
}

bool client_in_exec() { return before_exec(client_exec_error_fd); }

void say_why_the_client_ended() {
    if (exec_error(client_exec_error_fd) != 0) say(standard_error, "%s", EXEC_FAILED_LINE);
    client_exec_error_fd = -1;
}

int build_client_argv(const run_settings& settings, const char* argv[CLIENT_ARGV_SIZE]) {
    int n = 0;
    argv[n++] = CLIENT_PROGRAM;
    for (int i = 0; i < settings.client_arg_count; ++i) argv[n++] = settings.client_args[i];
    argv[n++] = nullptr;
    return n;
}

supervised_children start_children(const run_settings& settings, const run_start& start) {
    adopt_orphans();
    set_apart_earlier_children();

    // SIGTERM, so that sftp ends its transport itself.
    program_start client{.file = CLIENT_PROGRAM, .search_path = true, .death_signal = SIGTERM, .name = CLIENT_PROGRAM,
                         .failure_status = 1};
    build_client_argv(settings, client.argv);

    supervised_children children;
    children.cgroup = make_run_cgroup();
    client.cgroup_procs_fd = open_run_cgroup_procs(children.cgroup);
    children.client_pid = start_program(client, &client_exec_error_fd);
    if (client.cgroup_procs_fd >= 0) close(client.cgroup_procs_fd);
    if (children.client_pid < 0) {
        remove_run_cgroup(children.cgroup, deadline::in_ms(RUN_CGROUP_REMOVE_WAIT_MS));
        fail("Unable to create child process 1\n", false);
    }

    const recorder_link link = open_recorder_link();
    children.timer_pid = start_timer(start, settings.time_limit, link.timer_end, children.cgroup);
    if (link.timer_end >= 0) close(link.timer_end);
    children.recorder_link = link.supervisor_end;
    if (children.timer_pid < 0) {
        end_process_tree(children.client_pid, KILLED_CHILD_WAIT_MS, children.cgroup);
        remove_run_cgroup(children.cgroup, deadline::in_ms(RUN_CGROUP_REMOVE_WAIT_MS));
        fail("Unable to create child process 2\n", true);
    }
    if (settings.trace) {
        iovec parts[TRACE_REPORT_PARTS + 1];
        char limit_line[64];
        const int count = trace_report_parts(settings, parts, limit_line);
        parts[count] = {const_cast<char*>(CHILDREN_TRACE_LINES), sizeof CHILDREN_TRACE_LINES - 1};
        write_parts(standard_output, parts, count + 1);
    }
    return children;
}

void set_apart_earlier_children() {
    // ECHILD: no child at all, the usual case.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) return;
    // A start time is boot-clock nanoseconds divided down to ticks.
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) ticks_per_second = 100;
    const long long tick_ns = 1000000000LL / ticks_per_second;
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return;
    const long long next = ((now.tv_sec * 1000000000LL + now.tv_nsec) / tick_ns + 1) * tick_ns;
    const timespec wake_up{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &wake_up, nullptr) == EINTR) {
    }
}
