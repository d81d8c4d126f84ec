#include "run_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bounds.h"
#include "child_setup.h"
#include "clock.h"
#include "output.h"
#include "spawn.h"

namespace {

// Standard output and error at most. A message is the stream's
// descriptor, then its bytes, under a page with the kernel's bookkeeping.
// After a writer's first batch (the trace's report, the largest) the run
// gives it a few lines of some kilobytes at most, far below what the
// socket queues: a send never finds it full while the writer lives.
constexpr int MOST_WRITERS = 2;
constexpr std::size_t MESSAGE_BYTES = 3500;
constexpr std::size_t DESTINATION_SIZE = 128;

struct run_writer {
    pid_t pid = -1;
    int link = -1;  // the supervisor's end: lines out, the writer's two steps back
    char destination[DESTINATION_SIZE] = {};
};
run_writer writers[MOST_WRITERS];

// What the descriptor is open on, as /proc names it without asking its file
// system; empty without /proc, where every stream is taken for the same one.
void destination_of(int fd, char (&text)[DESTINATION_SIZE]) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(path, text, sizeof text - 1);
    text[got > 0 ? got : 0] = '\0';
}

struct first_lines {
    int fd;
    const iovec* parts;
    int count;
    int link;   // the writer's end, -1 for a batch alone
    int other;  // the other standard stream where it has the same destination, else -1
};

// In a writer, first: in a group of its own, so that what is sent to the
// run's group (the terminal's keys, a `timeout` of the whole group) leaves
// it to land what the supervisor says of it; sent to the writer itself, a
// signal does as the caller's disposition says. Outside the terminal's
// foreground group, it writes there all the same. A reader may wait for
// the end of the caller's pipes and sockets; the caller's files it keeps
// until its exit, so that it lands its lines before it may wait on closing
// one. Then the first batch: 0 or an errno.
int write_first_lines(const first_lines& first) {
    setpgid(0, 0);
    signal(SIGTTOU, SIG_IGN);
    close_pipes_and_sockets({first.link, first.fd, first.other});
    if (chdir("/") != 0) {
        // It holds the caller's directory then; nothing it writes depends on it.
    }
    if (first.link >= 0) {
        const unsigned char started = 0;
        send(first.link, &started, 1, MSG_NOSIGNAL);
    }
    return std::min(write_directly(first.fd, first.parts, first.count), 255);
}

// A writer for a batch alone, where no socket can be had: its exit status
// says what came of it.
int write_lines_alone(const void* arg) { return write_first_lines(*static_cast<const first_lines*>(arg)); }

// The run's writer: a first step, the first batch, then each message as
// it comes, written whole as the stream takes it; a stream that failed
// takes nothing more. Once the supervisor has said its last (its end shut,
// or gone), a last step: what came of it.
[[noreturn]] void run_writer_process(const first_lines& first) {
    hand_back_caller_state();
    int error = write_first_lines(first);
    char message[sizeof(int) + MESSAGE_BYTES];
    for (;;) {
        const ssize_t got = recv(first.link, message, sizeof message, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= static_cast<ssize_t>(sizeof(int))) break;
        int fd;
        std::memcpy(&fd, message, sizeof fd);
        iovec text{message + sizeof fd, static_cast<std::size_t>(got) - sizeof fd};
        if (error == 0) error = write_directly(fd, &text, 1);
    }
    const unsigned char done = static_cast<unsigned char>(std::min(error, 255));
    send(first.link, &done, 1, MSG_NOSIGNAL);
    _exit(0);
}

// Forks the writer of `destination` with the batch for stream `fd`
// (hand_to_writer says what comes of it); `w` null: no free place, a
// writer for the batch alone.
int start_writer(run_writer* w, const char (&destination)[DESTINATION_SIZE], int fd, const iovec* parts, int count,
                 bool& lost) {
    int other = fd == STDOUT_FILENO ? STDERR_FILENO : fd == STDERR_FILENO ? STDOUT_FILENO : -1;
    if (other >= 0) {
        char its[DESTINATION_SIZE];
        destination_of(other, its);
        if (std::strcmp(destination, its) != 0) other = -1;
    }
    int ends[2] = {-1, -1};
    if (w == nullptr || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0 ||
        !lift_above_standard_descriptors(ends, O_CLOEXEC)) {
        const first_lines first{fd, parts, count, -1, other};
        const own_end end = run_own_process(own_kind::writer, write_lines_alone, &first,
                                            deadline::in_ms(NEW_PROCESS_START_WAIT_MS + OUTPUT_WAIT_MS));
        if (end.pid < 0) return errno;
        lost = !end.ended || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0;
        return 0;
    }
    const first_lines first{fd, parts, count, ends[1], other};
    const pid_t pid = fork();
    if (pid == 0) run_writer_process(first);
    const int error = errno;
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return error;
    }
    setpgid(pid, pid);  // here too, so that no signal for the run's group finds it still there
    // The table of own processes has room for every one a run has at once.
    note_own_process(pid, own_kind::writer);
    std::memcpy(w->destination, destination, sizeof w->destination);
    w->pid = pid;
    w->link = ends[0];
    return 0;
}

// The batch to its writer, in messages the socket takes whole or not at
// all; false once one is refused (the writer is gone).
bool hand_over(const run_writer& w, int fd, const iovec* parts, int count) {
    char message[sizeof fd + MESSAGE_BYTES];
    std::memcpy(message, &fd, sizeof fd);
    std::size_t used = sizeof fd;
    const auto send_message = [&] {
        const bool sent = send(w.link, message, used, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(used);
        used = sizeof fd;
        return sent;
    };
    for (int i = 0; i < count; ++i) {
        const char* from = static_cast<const char*>(parts[i].iov_base);
        for (std::size_t left = parts[i].iov_len; left > 0;) {
            if (used == sizeof message && !send_message()) return false;
            const std::size_t take = std::min(left, sizeof message - used);
            std::memcpy(message + used, from, take);
            used += take;
            from += take;
            left -= take;
        }
    }
    return used == sizeof fd || send_message();
}

}  // namespace

int hand_to_writer(int fd, const iovec* parts, int count, bool& lost) {
    char destination[DESTINATION_SIZE];
    destination_of(fd, destination);
    run_writer* free = nullptr;
    for (run_writer& w : writers) {
        if (w.link < 0 && free == nullptr) free = &w;
        if (w.link < 0 || std::strcmp(w.destination, destination) != 0) continue;
        lost = !hand_over(w, fd, parts, count);
        return 0;
    }
    return start_writer(free, destination, fd, parts, count, lost);
}

void land_output() {
    for (run_writer& w : writers)
        if (w.link >= 0) shutdown(w.link, SHUT_WR);
    for (run_writer& w : writers) {
        if (w.link < 0) continue;
        unsigned char step = 0;
        if (next_step(w.link, deadline::in_ms(NEW_PROCESS_START_WAIT_MS), step) == 1) {
            const deadline landed = deadline::in_ms(OUTPUT_WAIT_MS);
            if (next_step(w.link, landed, step) == 1 && wait_for_child(w.pid, landed) &&
                waitpid(w.pid, nullptr, WNOHANG) == w.pid)
                forget_own_process(w.pid);
        }
        close(w.link);
        w = {};
    }
}
