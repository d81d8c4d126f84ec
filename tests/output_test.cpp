#include "output.h"

#include "incident_log.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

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
        EXPECT_TRUE(write_line(out, {"[", "b c", "]"}));
        EXPECT_TRUE(write_line(out, {"[", long_argument.c_str(), "]"}));
        say(out, "time limit is %d seconds\n", 30);
        close(pair.write_fd);
        if (is_file)
            got = drain(pair.read_fd);
        else
            reader.join();
        close(pair.read_fd);
        EXPECT_EQ(got, "[b c]\n[" + long_argument + "]\ntime limit is 30 seconds\n");
        EXPECT_FALSE(out.given_up);
    }
}

// A stream that takes nothing: the line is dropped after the wait, the
// stream is given up at once after that, and the descriptor shared with
// the caller stays blocking.
TEST(OutputStream, FullStreamDropsTheLineAndIsGivenUp) {
    const bounded_wait bound(20, "a full pipe and a full socket to be given up");
    struct {
        const char* name;
        stream_pair (*make)();
    } cases[] = {{"pipe", make_pipe}, {"socket", make_socket}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream_pair pair = c.make();
        fill(pair.write_fd);
        output_stream out = open_output_stream(pair.write_fd);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(write_line(out, {"killing sftp"}));
        double waited = seconds_since(start);
        EXPECT_GE(waited, OUTPUT_WAIT_MS / 1000.0 - 0.01);
        EXPECT_LT(waited, OUTPUT_WAIT_MS / 1000.0 + 2.0);
        EXPECT_TRUE(out.given_up);

        start = std::chrono::steady_clock::now();
        EXPECT_FALSE(write_line(out, {"done, exit value is 1"}));
        EXPECT_LT(seconds_since(start), 0.05) << "a given-up stream was waited for again";
        EXPECT_EQ(fcntl(pair.write_fd, F_GETFL) & O_NONBLOCK, 0) << "the shared descriptor was made non-blocking";
        close(pair.write_fd);
        close(pair.read_fd);
    }
}

TEST(OutputStream, ClosedOrUnreadStreamIsGivenUpAtOnce) {
    const bounded_wait bound(20, "a pipe without a reader and a closed stream to be given up");
    signal(SIGPIPE, SIG_IGN);  // as the supervisor has it
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody will ever read
    output_stream unread = open_output_stream(fds[1]);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(write_line(unread, {"x"}));
    EXPECT_LT(seconds_since(start), 0.05);
    EXPECT_TRUE(unread.given_up);
    close(fds[1]);
    output_stream closed = open_output_stream(fds[1]);
    EXPECT_TRUE(closed.given_up);
    EXPECT_FALSE(write_line(closed, {"x"}));
}

// A stream that takes each line slowly gets one wait for all of them:
// lines that each take most of a second add up to it, and the stream is
// then given up.
TEST(OutputStream, SlowLinesShareTheStreamsOneWait) {
    const bounded_wait bound(20, "a slow pipe to be given up");
    stream_pair pair = make_pipe();
    fill(pair.write_fd);
    std::atomic<bool> reading{true};
    std::thread slow([&] {
        char block[4096];
        while (reading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (::read(pair.read_fd, block, sizeof block) <= 0) break;
        }
    });
    output_stream out = open_output_stream(pair.write_fd);
    const std::string line(4000, 'x');
    auto start = std::chrono::steady_clock::now();
    int taken = 0;
    for (int i = 0; i < 6; ++i) taken += write_line(out, {line.c_str()}) ? 1 : 0;
    const double waited = seconds_since(start);
    reading = false;
    close(pair.write_fd);
    slow.join();
    close(pair.read_fd);
    EXPECT_TRUE(out.given_up);
    EXPECT_LT(taken, 6);
    EXPECT_LT(waited, OUTPUT_WAIT_MS / 1000.0 + 0.5) << "each line waited afresh";
}

// A formatted line too long for its buffer is cut, and still ends its line.
TEST(OutputStream, LongFormattedLineKeepsItsNewline) {
    const bounded_wait bound(20, "a long line to reach a pipe");
    stream_pair pair = make_pipe();
    output_stream out = open_output_stream(pair.write_fd);
    const std::string long_reason(3000, 'r');
    say(out, "cannot append the record to errorlogs: %s\n", long_reason.c_str());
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
        const bool piped = write_line(to_pipe, {"to a pipe"});
        const bool filed = write_line(to_file, {"to a file"});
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
