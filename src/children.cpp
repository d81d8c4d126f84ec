#include "children.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// SIGPIPE as the caller left it, handed back to sftp before exec.
struct sigaction caller_sigpipe = {};

// Each child flushes its own trace line before it execs or sleeps, so the
// line appears exactly once whether stdout is a terminal, a file or a pipe.
void write_child_trace_line(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Children end through _exit: it runs no exit handlers and writes no stdio
// buffers, so nothing the supervisor buffered is ever written twice.
[[noreturn]] void run_client(const run_settings& settings,
                             const char* const* argv) {
    if (settings.trace) write_child_trace_line("this is child 1 (sftp)\n");
    sigaction(SIGPIPE, &caller_sigpipe, nullptr);
    execvp(CLIENT_PROGRAM, const_cast<char* const*>(argv));
    std::fprintf(stderr, "execlp failed for %s\n", CLIENT_PROGRAM);
    _exit(1);
}

[[noreturn]] void run_timer(const run_settings& settings, int ready_fd) {
    if (settings.trace) write_child_trace_line("this is child 2 (sleep)\n");
    if (ready_fd >= 0) close(ready_fd);
    sleep(static_cast<unsigned>(settings.time_limit));
    _exit(0);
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

void ignore_broken_pipes() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &caller_sigpipe);
}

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

    supervised_children children;
    // Anything still buffered would otherwise be copied into the child.
    std::fflush(stdout);
    children.client_pid = fork();
    if (children.client_pid < 0) fail("Unable to create child process 1\n");
    if (children.client_pid == 0) run_client(settings, argv);

    int ready[2] = {-1, -1};
    if (settings.trace && pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;

    std::fflush(stdout);
    children.timer_pid = fork();
    if (children.timer_pid < 0) {
        kill(children.client_pid, SIGKILL);
        fail("Unable to create child process 2\n");
    }
    if (children.timer_pid == 0) {
        if (ready[0] >= 0) close(ready[0]);
        run_timer(settings, ready[1]);
    }
    if (ready[0] >= 0) {
        close(ready[1]);
        await_timer_line(ready[0]);
    }
    return children;
}
