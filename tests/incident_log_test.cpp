#include "incident_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "output.h"
#include "path_lookup.h"

namespace {

// In a folder of its own, the working directory, as the program appends.
class AppendToFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cutoffrun-append-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_NE(getcwd(old_dir_, sizeof old_dir_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_dir_), 0);
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string dir_, path_ = "errorlogs";
    char old_dir_[4096];
};

TEST_F(AppendToFile, CreatesAsTheShellDoesAndAppends) {
    const bounded_wait bound(20, "appends to a regular file");
    mode_t old_mask = umask(022);
    EXPECT_EQ(append_to_file(path_.c_str(), "one\n", 4, 1000), 0);
    EXPECT_EQ(append_to_file(path_.c_str(), "two\n", 4, 1000), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    char text[16] = {};
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(read(fd, text, sizeof text), 8);
    close(fd);
    EXPECT_STREQ(text, "one\ntwo\n");
}

TEST_F(AppendToFile, WhatCannotTakeTheRecordFailsInTime) {
    const bounded_wait bound(20, "appends to a FIFO without a reader, one that does not read, and a directory to fail");
    ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
    EXPECT_EQ(append_to_file(path_.c_str(), "x\n", 2, 1000), ENXIO);

    // A reader that never reads: the pipe fills and the time runs out, with
    // part of the record taken, then with none.
    int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    static char big[1 << 20];
    for (int expected : {APPEND_CUT_SHORT, ETIMEDOUT}) {
        SCOPED_TRACE(expected);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(append_to_file(path_.c_str(), big, sizeof big, 300), expected);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, 0.25);  // the deadline is kept in whole milliseconds
        EXPECT_LT(took, 3.0);
    }
    close(reader);

    std::string sub = "dir";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(append_to_file(sub.c_str(), "x\n", 2, 1000), EISDIR);
}

// Beyond the file-size limit nothing is written: a record that would
// cross it is not cut.
TEST_F(AppendToFile, NothingBeyondTheFileSizeLimit) {
    const bounded_wait bound(20, "appends to a regular file");
    signal(SIGXFSZ, SIG_IGN);  // the write that would cross it is never made: no signal either way
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ASSERT_EQ(append_to_file(path_.c_str(), "1234567890", 10, 1000), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(append_to_file(path_.c_str(), "abcdefghij", 10, 1000), EFBIG);  // would cross it
    EXPECT_EQ(append_to_file(path_.c_str(), "abcdef", 6, 1000), 0);           // reaches it
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16);
}

// In a directory that another user can write to, errorlogs is never a
// symbolic link followed: whoever put it there could point it at any of
// our files. In our own directory, a link is ours to have made.
TEST_F(AppendToFile, NoLinkFollowedWhereOthersMayWrite) {
    const bounded_wait bound(20, "appends to a regular file");
    const std::string target = "target";
    ASSERT_EQ(append_to_file(target.c_str(), "kept\n", 5, 1000), 0);
    ASSERT_EQ(symlink((dir_ + "/" + target).c_str(), path_.c_str()), 0);
    for (mode_t mode : {0770, 0703, 02775}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
        EXPECT_EQ(append_to_file(path_.c_str(), "record\n", 7, 1000), APPEND_FOREIGN_LINK);
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(append_to_file(path_.c_str(), "record\n", 7, 1000), 0);
    char text[32] = {};
    int fd = open(target.c_str(), O_RDONLY);
    EXPECT_EQ(read(fd, text, sizeof text), 12);
    close(fd);
    EXPECT_STREQ(text, "kept\nrecord\n");
}

int held_lease = -1;

// Another process's lease on errorlogs (an NFS server's delegation, a Samba
// oplock), which the kernel asks back from it at the append's open: the
// append lands once the lease is given up, and fails in its time when the
// holder keeps it.
TEST_F(AppendToFile, LeaseIsWaitedForToTheDeadline) {
    const bounded_wait bound(20, "appends to a file under another process's lease");
    for (const bool given_up : {true, false}) {
        SCOPED_TRACE(given_up ? "given up when asked" : "kept");
        ASSERT_EQ(append_to_file(path_.c_str(), "before\n", 7, 1000), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            held_lease = open(path_.c_str(), O_RDONLY);
            // Asked back with SIGIO, which would otherwise end the holder and the lease with it.
            if (given_up)
                signal(SIGIO, [](int) { _exit(fcntl(held_lease, F_SETLEASE, F_UNLCK) == 0 ? 0 : 1); });
            else
                signal(SIGIO, SIG_IGN);
            const char taken = fcntl(held_lease, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
            if (write(ready[1], &taken, 1) != 1) _exit(1);
            for (;;) pause();
        }
        ASSERT_GT(holder, 0);
        close(ready[1]);
        char taken = 'n';
        const bool told = read(ready[0], &taken, 1) == 1;
        close(ready[0]);
        if (!told || taken != 'y') {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            GTEST_SKIP() << "no lease can be taken here";
        }
        const auto start = std::chrono::steady_clock::now();
        const int got = append_to_file(path_.c_str(), "record\n", 7, 300);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        if (given_up) {
            EXPECT_EQ(got, 0);
            EXPECT_LT(took, 0.3);
        } else {
            EXPECT_EQ(got, EWOULDBLOCK);
            EXPECT_GE(took, 0.25);
            EXPECT_LT(took, 3.0);
        }
        char text[32] = {};
        const int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GT(read(fd, text, sizeof text - 1), 0);
        close(fd);
        EXPECT_STREQ(text, given_up ? "before\nrecord\n" : "before\n");
        ASSERT_EQ(unlink(path_.c_str()), 0);
    }
}

// One deadline for the whole append, however large the record: a FIFO
// whose reader takes 200 kB a second gets 8 MiB for APPEND_STREAM_WAIT_MS,
// then the append is given up and said so.
TEST_F(AppendToFile, LargeRecordHasOneDeadline) {
    const bounded_wait bound(20, "a large record's append to a slow FIFO to be given up");
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
    int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::atomic<bool> reading{true};
    std::thread slow([&] {
        char buf[4096];
        while (reading) {
            if (read(reader, buf, sizeof buf) < 0 && errno != EAGAIN) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const std::size_t size = 8 << 20;
    void* text = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(text, MAP_FAILED);
    std::memset(text, 'x', size);
    held_lines said;
    auto start = std::chrono::steady_clock::now();
    append_record(static_cast<const char*>(text), size, said);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    reading = false;
    slow.join();
    close(reader);
    munmap(text, size);
    EXPECT_GE(took, APPEND_STREAM_WAIT_MS / 1000.0 - 0.01);
    EXPECT_LT(took, APPEND_STREAM_WAIT_MS / 1000.0 + 2.0);
    EXPECT_EQ(std::string(said.text, said.used),
              "cannot append the record to errorlogs: it took only part of the record in time\n");
}

// What a command printed is kept up to its last whole line: a line cut by
// the deadline or the record's limit would run into the next command's.
TEST(WholeLines, ALineCutShortIsLeftOut) {
    struct {
        const char* text;
        std::size_t kept;
    } cases[] = {
        {"2026349 23:06:32Z\n", 18},
        {" 4171 ?        00:00:00 sftp\n 4172 ?        00:0", 29},
        {"no newline at all", 0},
        {"", 0},
        {"\n\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(whole_lines(c.text, std::strlen(c.text)), c.kept);
    }
}

// The record's shells get PATH without the entries that did not answer,
// and every other entry as the caller gave it, empty ones too.
TEST(LeaveOutSkipped, OnlyTheEntriesThatDidNotAnswer) {
    struct {
        const char* path;
        std::vector<int> skipped;
        const char* left;
    } cases[] = {
        {"/a:/b:/c", {}, "/a:/b:/c"},
        {"/a:/b:/c", {0}, "/b:/c"},
        {"/a:/b:/c", {1}, "/a:/c"},
        {"/a:/b:/c", {2}, "/a:/b"},
        {"/a:/b:/c", {0, 2}, "/b"},
        {"/hung::/usr/bin:", {0}, ":/usr/bin:"},
        {"/hung", {0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        path_lookup lookup;
        for (int index : c.skipped) lookup.skipped[lookup.skipped_count++] = index;
        std::string path = c.path;
        leave_out_skipped(path.data(), lookup);
        EXPECT_STREQ(path.c_str(), c.left);
    }
}

TEST(DescribeAppendFailure, SaysWhatWentWrong) {
    EXPECT_STREQ(describe_append_failure(ENXIO), "it is a FIFO that nobody reads");
    EXPECT_STREQ(describe_append_failure(ETIMEDOUT), "it did not take the record in time");
    EXPECT_STREQ(describe_append_failure(APPEND_CUT_SHORT), "it took only part of the record in time");
    EXPECT_STREQ(describe_append_failure(APPEND_FOREIGN_LINK),
                 "it is a symbolic link in a directory that other users can write to");
    EXPECT_STREQ(describe_append_failure(EACCES), "Permission denied");
}

// Each command has its own deadline, the later ones keeping time of their
// own; one started late still gets the grace. The record began at 1000.
TEST(CommandDeadline, KeepsTimeForTheCommandsAfter) {
    constexpr long long START = 1000, GRACE = RECORD_COMMAND_GRACE_MS;
    constexpr long long STAMP = START + RECORD_COMMAND_DEADLINES_MS[0], LISTING = START + RECORD_COMMAND_DEADLINES_MS[1],
                        CLOSING = START + RECORD_TIME_LIMIT_MS;
    struct {
        int index;
        long long now, deadline;
    } cases[] = {
        {0, START, STAMP},                           // the stamp, at once
        {1, START + 5, LISTING},                     // the listing, started at once
        {2, LISTING + GRACE, CLOSING},               // the closing line after a listing ended late
        {2, CLOSING - 100, CLOSING - 100 + GRACE},   // started after its deadline: the grace
        {1, LISTING - 200, LISTING - 200 + GRACE},   // after a stamp ended late: the grace
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.index << " at " << c.now);
        EXPECT_EQ(command_deadline_ms(START, c.index, c.now), c.deadline);
    }
}

}  // namespace
