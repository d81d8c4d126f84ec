#include "children.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_setup.h"
#include "process_tree.h"

namespace {

constexpr char CLIENT_TRACE_LINE[] = "this is child 1 (sftp)\n";
constexpr char TIMER_TRACE_LINE[] = "this is child 2 (sleep)\n";
constexpr char EXEC_FAILED_LINE[] = "execlp failed for sftp\n";

// What the timer needs, set before it is created and never changed after
// (the timer reads it from the memory it shares with the supervisor), and
// the stack it runs on, kept together so that the timer touches as few
// pages as it can.
struct timer_area {
    std::int32_t seconds = 0;
    bool trace = false;
    int ready_fd = -1;
    pid_t supervisor = 0;
    alignas(16) char stack[TIMER_STACK_SIZE];
};
timer_area timer;

void write_line(int fd, const char* line, size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, line, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        line += put;
        size -= static_cast<size_t>(put);
    }
}

// Runs between vfork and exec, in the supervisor's memory and on its
// stack, while the supervisor waits: only system calls, no stdio, no
// allocation, nothing stored. The trace line goes out with write, so it
// appears once whatever stdout is. _exit writes no stdio buffers, which
// here are the supervisor's own.
[[noreturn]] void run_client(bool trace, const char* const* argv, pid_t supervisor) {
    if (trace) write_line(STDOUT_FILENO, CLIENT_TRACE_LINE, sizeof CLIENT_TRACE_LINE - 1);
    restore_caller_dispositions();
    die_with_supervisor(SIGTERM, supervisor);
    execvp(CLIENT_PROGRAM, const_cast<char* const*>(argv));
    write_line(STDERR_FILENO, EXEC_FAILED_LINE, sizeof EXEC_FAILED_LINE - 1);
    _exit(1);
}

// Runs beside the supervisor in its memory, on timer.stack. The
// sanitizers know nothing of this stack, so the function is left
// uninstrumented and makes raw system calls only (no interceptor runs).
// It touches errno only in its trace write, which the supervisor waits
// out, and it keeps SIGINT, SIGQUIT and SIGPIPE ignored as it found them.
[[gnu::no_sanitize_address]] int run_timer(void*) {
    die_with_supervisor(SIGKILL, timer.supervisor);
    if (timer.trace) syscall(SYS_write, STDOUT_FILENO, TIMER_TRACE_LINE, sizeof TIMER_TRACE_LINE - 1);
    if (timer.ready_fd >= 0) syscall(SYS_close, timer.ready_fd);
    // One sleep; a stop and continue resumes it, nothing else cuts it short.
    timespec limit{timer.seconds, 0};
    syscall(SYS_nanosleep, &limit, nullptr);
    syscall(SYS_exit_group, 0);
    return 0;
}

[[noreturn]] void fail(const char* message) {
    std::fputs(message, stderr);
    std::exit(1);
}

// With the trace on, the supervisor waits until the timer has written its
// line (the timer closes its end of the pipe after the write); otherwise a
// client that ends at once could get the timer killed before the line is
// out.
void await_timer_line(int read_fd) {
    char byte;
    for (;;) {
        ssize_t got = read(read_fd, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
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

    // The children write their own lines straight to the descriptor; the
    // settings report buffered before them must be out first.
    std::fflush(stdout);

    supervised_children children;
    // Nothing is copied: the client borrows the supervisor's memory and
    // stack until it execs sftp, and the supervisor resumes only then.
    children.client_pid = vfork();
    if (children.client_pid == 0) run_client(settings.trace, argv, supervisor);
    if (children.client_pid < 0) fail("Unable to create child process 1\n");

    int ready[2] = {-1, -1};
    if (settings.trace && pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;
    timer.seconds = settings.time_limit;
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
        end_process_tree(children.client_pid);
        fail("Unable to create child process 2\n");
    }
    if (ready[0] >= 0) await_timer_line(ready[0]);
    return children;
}
