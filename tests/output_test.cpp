#include "output.h"

#include "incident_log.h"
#include "run_writer.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// A line as one batch, as the run gives its lines.
bool write_line(output_stream& stream, const std::string& line) {
    const std::string whole = line + "\n";
    return write_text(stream, whole.data(), whole.size());
}

// A descriptor pair standing for standard output and its reader.
struct stream_pair {
    int write_fd = -1;
    int read_fd = -1;
};

stream_pair make_pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    return {fds[1], fds[0]};
}

stream_pair make_socket() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {fds[0], fds[1]};
}

stream_pair make_file() {
    char name[] = "/tmp/cutoffrun-output-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    int reader = open(name, O_RDONLY);
    unlink(name);
    return {fd, reader};
}

// Everything the reader gets until the writer's end is closed.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    return text;
}

// Fills the stream until it takes nothing more, through a non-blocking
// description of its own (as a client that wrote a lot would leave it).
void fill(int fd) {
    static char block[4096];
    while (send(fd, block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    if (errno != ENOTSOCK) return;
    int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(own, 0);
    while (write(own, block, sizeof block) > 0) {
    }
    close(own);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(OutputStream, LinesReachEveryKindOfStreamWhole) {
    const bounded_wait bound(20, "the lines to reach a pipe, a socket and a file");
    const std::string long_argument(200000, 'x');  // beyond any pipe's buffer
    struct {
        const char* name;
        stream_pair (*make)();
    } cases[] = {{"pipe", make_pipe}, {"socket", make_socket}, {"file", make_file}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream_pair pair = c.make();
        output_stream out = open_output_stream(pair.write_fd);
        std::string got;
        std::thread reader;
        bool is_file = std::string(c.name) == "file";
        if (!is_file) reader = std::thread([&] { got = drain(pair.read_fd); });
        // As the trace's report comes first, the long line does.
        EXPECT_TRUE(write_line(out, "[" + long_argument + "]"));
        EXPECT_TRUE(write_line(out, "[b c]"));
        say(out, "time limit is %d seconds\n", 30);
        land_output();
        close(pair.write_fd);
        if (is_file)
            got = drain(pair.read_fd);
        else
            reader.join();
        close(pair.read_fd);
        EXPECT_EQ(got, "[" + long_argument + "]\n[b c]\ntime limit is 30 seconds\n");
        EXPECT_FALSE(out.given_up);
    }
}

// A stream that takes nothing holds up no line: each is handed over at
// once, the descriptor shared with the caller stays blocking, the end waits
// OUTPUT_WAIT_MS for them, and every line lands, in order, once the stream
// is read, however late.
TEST(OutputStream, FullStreamHoldsUpNothingAndLosesNothing) {
    const bounded_wait bound(30, "lines for a full pipe and a full socket to land once read");
    struct {
        const char* name;
        stream_pair (*make)();
    } cases[] = {{"pipe", make_pipe}, {"socket", make_socket}};
    const std::string long_line(6000, 'l');  // more than one message's worth with the rest
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream_pair pair = c.make();
        fill(pair.write_fd);
        output_stream out = open_output_stream(pair.write_fd);
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(write_line(out, "this is child 1 (sftp)"));
        EXPECT_TRUE(write_line(out, "this is parent"));
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(write_line(out, long_line));
        say(out, "done, exit value is %d\n", 1);
        EXPECT_LT(seconds_since(start), 0.5) << "a line waited for the stream";
        EXPECT_FALSE(out.given_up);
        EXPECT_EQ(fcntl(pair.write_fd, F_GETFL) & O_NONBLOCK, 0) << "the shared descriptor was made non-blocking";

        start = std::chrono::steady_clock::now();
        land_output();
        const double waited = seconds_since(start);
        EXPECT_GE(waited, OUTPUT_WAIT_MS / 1000.0 - 0.01);
        EXPECT_LT(waited, OUTPUT_WAIT_MS / 1000.0 + 2.0);

        // Read a second after the end: the filling first, then every line.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        close(pair.write_fd);
        std::string got = drain(pair.read_fd);
        close(pair.read_fd);
        const std::size_t lines = got.find("this is child");
        ASSERT_NE(lines, std::string::npos) << "no line landed";
        std::string expected = "this is child 1 (sftp)\nthis is parent\n";
        for (int i = 0; i < 4; ++i) expected += long_line + "\n";
        EXPECT_EQ(got.substr(lines), expected + "done, exit value is 1\n");
    }
}

// A pipe nobody will ever read: its writer dies of the broken pipe, the end
// does not wait for it, and the stream takes nothing more. A closed stream
// is given up at once.
TEST(OutputStream, ClosedOrUnreadStreamIsGivenUp) {
    const bounded_wait bound(20, "a pipe without a reader and a closed stream to be given up");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    output_stream unread = open_output_stream(fds[1]);
    EXPECT_TRUE(write_line(unread, "x"));  // to its writer, which dies of the broken pipe
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (write_line(unread, "y") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(unread.given_up);
    EXPECT_FALSE(write_line(unread, "z"));
    const auto start = std::chrono::steady_clock::now();
    land_output();
    EXPECT_LT(seconds_since(start), 0.5) << "the end waited for a writer that had died";
    close(fds[1]);
    output_stream closed = open_output_stream(fds[1]);
    EXPECT_TRUE(closed.given_up);
    EXPECT_FALSE(write_line(closed, "x"));
}

// Everything the reader gets within `seconds` or until the writers' end.
std::string drain_for(int fd, double seconds) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    return text;
}

// Lines given alternately to standard output and error, as a run gives
// them, by a child whose streams are `out` and `err`; its status says
// whether every line was handed over.
pid_t give_alternate_lines(int out, int err, int lines) {
    const pid_t child = fork();
    if (child != 0) return child;
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(2);
    bool handed = true;
    for (int i = 0; i < lines; ++i) {
        const std::string line = (i % 2 == 0 ? "out " : "err ") + std::to_string(i);
        handed = write_line(i % 2 == 0 ? standard_output : standard_error, line) && handed;
    }
    land_output();
    _exit(handed ? 0 : 1);
}

// Standard output and error on one pipe (as `2>&1` leaves them) that is
// full until their lines have all been given keep the order the lines were
// given in; on two pipes, a full one holds up none of the other's lines.
TEST(OutputStream, StreamsKeepTheirOrderAndHoldUpNoOtherDestination) {
    const bounded_wait bound(30, "standard output and error on one pipe and on two");
    {
        SCOPED_TRACE("one pipe");
        stream_pair shared = make_pipe();
        fill(shared.write_fd);
        const pid_t child = give_alternate_lines(shared.write_fd, shared.write_fd, 20);
        close(shared.write_fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string got = drain(shared.read_fd);
        close(shared.read_fd);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string expected;
        for (int i = 0; i < 20; ++i) expected += (i % 2 == 0 ? "out " : "err ") + std::to_string(i) + "\n";
        const std::size_t lines = got.find("out 0");
        ASSERT_NE(lines, std::string::npos);
        EXPECT_EQ(got.substr(lines), expected);
    }
    {
        SCOPED_TRACE("two pipes, standard output full");
        stream_pair out = make_pipe(), err = make_pipe();
        fill(out.write_fd);
        const pid_t child = give_alternate_lines(out.write_fd, err.write_fd, 20);
        close(out.write_fd);
        close(err.write_fd);
        // Standard output is read only once standard error has had 5 s.
        const std::string said = drain_for(err.read_fd, 5);
        drain(out.read_fd);
        close(out.read_fd);
        close(err.read_fd);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        std::string expected;
        for (int i = 1; i < 20; i += 2) expected += "err " + std::to_string(i) + "\n";
        EXPECT_EQ(said, expected) << "a full standard output held up standard error";
    }
}

// A formatted line too long for its buffer is cut, and still ends its line.
TEST(OutputStream, LongFormattedLineKeepsItsNewline) {
    const bounded_wait bound(20, "a long line to reach a pipe");
    stream_pair pair = make_pipe();
    output_stream out = open_output_stream(pair.write_fd);
    const std::string long_reason(3000, 'r');
    say(out, "cannot append the record to errorlogs: %s\n", long_reason.c_str());
    land_output();
    close(pair.write_fd);
    const std::string got = drain(pair.read_fd);
    close(pair.read_fd);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got.find('\n'), got.size() - 1);
}

// Where no writer process can be had (the caller's process limit is
// reached), nothing waits: a pipe with room takes the batch at once; a
// file, which might not answer, is not written, and standard error says
// so; the record's append says it had no process.
TEST(OutputStream, WithoutAWriterProcessNothingWaits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs as a uid at its process limit";
    const bounded_wait bound(20, "a run without a writer process to write and to end");
    stream_pair out = make_pipe(), err = make_pipe(), file = make_file();
    char dir[] = "/tmp/cutoffrun-noproc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0777), 0);
    const uid_t uid = 2000000000 + static_cast<uid_t>(getpid() % 100000);  // owns no process
    const pid_t child = fork();
    if (child == 0) {
        const rlimit one{1, 1};  // this process alone
        if (setgid(uid) != 0 || setuid(uid) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0 || chdir(dir) != 0) _exit(2);
        standard_error = open_output_stream(err.write_fd);
        output_stream to_pipe = open_output_stream(out.write_fd), to_file = open_output_stream(file.write_fd);
        const bool piped = write_line(to_pipe, "to a pipe");
        const bool filed = write_line(to_file, "to a file");
        held_lines said;
        append_record("KILLING FTP\n", 12, said);
        write_text(standard_error, said.text, said.used);
        _exit(piped && !filed ? 0 : 1);
    }
    close(out.write_fd);
    close(err.write_fd);
    close(file.write_fd);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(drain(out.read_fd), "to a pipe\n");
    EXPECT_EQ(drain(file.read_fd), "");
    EXPECT_EQ(drain(err.read_fd), "cannot write a line to standard output: no process to write it: Resource temporarily unavailable\n"
                                  "cannot append the record to errorlogs: no process to append it: Resource temporarily unavailable\n");
    struct stat st;
    EXPECT_NE(stat((std::string(dir) + "/errorlogs").c_str(), &st), 0) << "the record was appended without a writer";
    close(out.read_fd);
    close(err.read_fd);
    close(file.read_fd);
    rmdir(dir);
}

}  // namespace
