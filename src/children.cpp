#include "children.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "child_setup.h"
#include "clock.h"
#include "output.h"
#include "process_tree.h"
#include "spawn.h"

namespace {

constexpr char CLIENT_TRACE_LINE[] = "this is child 1 (sftp)\n";
constexpr char TIMER_TRACE_LINE[] = "this is child 2 (sleep)\n";
constexpr char EXEC_FAILED_LINE[] = "execlp failed for sftp\n";

// What the timer needs, set before it is created and never changed after
// (the timer reads it from the memory it shares with the supervisor), and
// the stack it runs on, kept together so that the timer touches as few
// pages as it can.
struct timer_area {
    timespec wake_up{};  // on CLOCK_MONOTONIC
    bool trace = false;
    int ready_fd = -1;
    pid_t supervisor = 0;
    alignas(16) char stack[TIMER_STACK_SIZE];
};
timer_area timer;

// Runs beside the supervisor in its memory, on timer.stack. The
// sanitizers know nothing of this stack, so the function is left
// uninstrumented and makes raw system calls only (no interceptor runs).
// It touches errno only in its trace write, which the supervisor waits
// out, and it keeps SIGINT, SIGQUIT, SIGPIPE and SIGXFSZ ignored as it
// found them.
[[gnu::no_sanitize_address]] int run_timer(void*) {
    die_with_supervisor(SIGKILL, timer.supervisor);
    if (timer.trace) write_text(standard_output, TIMER_TRACE_LINE, sizeof TIMER_TRACE_LINE - 1);
    if (timer.ready_fd >= 0) syscall(SYS_close, timer.ready_fd);
    // One sleep until a time fixed at creation, so that a slow trace line
    // never moves the limit; a stop and continue resumes it, nothing else
    // cuts it short.
    syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &timer.wake_up, nullptr);
    syscall(SYS_exit_group, 0);
    return 0;
}

[[noreturn]] void fail(const char* message) {
    say(standard_error, "%s", message);
    std::exit(1);
}

// With the trace on, the supervisor waits until the timer has written its
// line (the timer closes its end of the pipe after the write); otherwise a
// client that ends at once could get the timer killed before the line is
// out.
void await_timer_line(int read_fd) {
    const long long deadline = monotonic_ms() + TIMER_LINE_WAIT_MS;
    for (;;) {
        long long left = deadline - monotonic_ms();
        pollfd closed{read_fd, POLLIN, 0};
        if (left <= 0 || poll(&closed, 1, static_cast<int>(left)) > 0) break;
    }
    close(read_fd);
}

}  // namespace

int build_client_argv(const run_settings& settings,
                      const char* argv[CLIENT_ARGV_SIZE]) {
    int n = 0;
    argv[n++] = CLIENT_PROGRAM;
    for (int i = 0; i < settings.client_arg_count; ++i)
        argv[n++] = settings.client_args[i];
    argv[n++] = nullptr;
    return n;
}

supervised_children start_children(const run_settings& settings) {
    const char* argv[CLIENT_ARGV_SIZE];
    build_client_argv(settings, argv);
    const pid_t supervisor = getpid();

    // What the run starts and orphans (a daemonised helper, an ssh
    // connection master) comes back to the supervisor instead of init, so
    // that a cut-off can end it too.
    prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
    set_apart_earlier_children();

    program_start client;
    client.file = CLIENT_PROGRAM;
    client.argv = argv;
    client.search_path = true;
    client.death_signal = SIGTERM;  // sftp then ends its transport itself
    client.trace_line = settings.trace ? CLIENT_TRACE_LINE : nullptr;
    client.failure_line = EXEC_FAILED_LINE;
    client.failure_status = 1;

    supervised_children children;
    children.client_pid = start_program(client, supervisor);
    if (children.client_pid < 0) fail("Unable to create child process 1\n");

    int ready[2] = {-1, -1};
    if (settings.trace && pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;
    clock_gettime(CLOCK_MONOTONIC, &timer.wake_up);
    timer.wake_up.tv_sec += settings.time_limit;
    timer.trace = settings.trace;
    timer.ready_fd = ready[1];
    timer.supervisor = supervisor;

    // The timer shares the supervisor's memory too, so creating it copies
    // no page tables, and SIGCHLD as its exit signal lets wait report it
    // like any child. It gets a copy of the descriptor table and of the
    // signal dispositions, not the supervisor's own.
    children.timer_pid = clone(run_timer, timer.stack + sizeof timer.stack, CLONE_VM | SIGCHLD, nullptr);
    if (ready[1] >= 0) close(ready[1]);
    if (children.timer_pid < 0) {
        end_run_processes(children.client_pid, -1);
        fail("Unable to create child process 2\n");
    }
    if (ready[0] >= 0) await_timer_line(ready[0]);
    return children;
}
