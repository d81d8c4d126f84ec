#include "incident_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

class AppendToFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cutoffrun-append-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/errorlogs";
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    std::string dir_, path_;
};

TEST_F(AppendToFile, CreatesAsTheShellDoesAndAppends) {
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

    std::string sub = dir_ + "/dir";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(append_to_file(sub.c_str(), "x\n", 2, 1000), EISDIR);
}

// Beyond the file-size limit nothing is written: a record that would
// cross it is not cut.
TEST_F(AppendToFile, NothingBeyondTheFileSizeLimit) {
    signal(SIGXFSZ, SIG_IGN);  // as the supervisor has it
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

// One deadline for the whole append, however large the record: a FIFO
// whose reader takes 200 kB a second gets 8 MiB for APPEND_STREAM_WAIT_MS,
// then the append is given up and said so.
TEST_F(AppendToFile, LargeRecordHasOneDeadline) {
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
    int messages[2];
    ASSERT_EQ(pipe2(messages, O_NONBLOCK), 0);
    standard_error = open_output_stream(messages[1]);
    char old_dir[4096];
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);

    captured_record record;
    record.size = 8 << 20;
    void* text = mmap(nullptr, record.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(text, MAP_FAILED);
    std::memset(text, 'x', record.size);
    record.text = static_cast<const char*>(text);
    auto start = std::chrono::steady_clock::now();
    append_record(record);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(chdir(old_dir), 0);
    reading = false;
    slow.join();
    close(reader);
    EXPECT_GE(took, APPEND_STREAM_WAIT_MS / 1000.0 - 0.01);
    EXPECT_LT(took, APPEND_STREAM_WAIT_MS / 1000.0 + 2.0);
    char said[256] = {};
    EXPECT_GT(read(messages[0], said, sizeof said - 1), 0);
    EXPECT_STREQ(said, "cannot append the record to errorlogs: it took only part of the record in time\n");
    EXPECT_EQ(record.text, nullptr);
    if (standard_error.own_fd >= 0) close(standard_error.own_fd);
    close(messages[0]);
    close(messages[1]);
}

TEST(WholeRecord, StampFirstKillingFtpLast) {
    struct {
        const char* text;
        bool whole;
    } cases[] = {
        {"2026349 23:06:32Z\n 4171 ?        00:00:00 sftp\nKILLING FTP\n", true},
        {"2026349 23:06:32Z\nKILLING FTP\n", true},                  // nothing listed
        {"12026349 23:06:32Z\nKILLING FTP\n", true},                 // a five-digit year
        {"2026349 23:06:32Z\n 4171 ?        00:00:00 sftp\n", false}, // no closing line
        {" 4171 ?        00:00:00 sftp\nKILLING FTP\n", false},       // no stamp
        {"2026349 23:06Z\nKILLING FTP\n", false},
        {"KILLING FTP\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_whole_record(c.text, std::strlen(c.text)), c.whole);
    }
}

// The text decides, not the commands' statuses (grep fails when it
// matches nothing); a record cut short was said already and stands as it is.
TEST(WholeRecord, WhenTheScratchRecordIsUsed) {
    const char* whole = "2026349 23:06:32Z\nKILLING FTP\n";
    const char* partial = "2026349 23:06:32Z\n";
    struct {
        bool cut_short;
        const char* text;
        bool used;
    } cases[] = {
        {false, whole, true}, {true, whole, true}, {false, partial, false}, {true, partial, true}, {false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cut_short << c.text);
        EXPECT_EQ(use_scratch_record(c.cut_short, c.text, std::strlen(c.text)), c.used);
    }
}

TEST(ScratchOwner, ReadFromTheName) {
    struct {
        const char* name;
        bool owned;
        pid_t pid;
        long long start;
        unsigned long long pid_namespace;
    } cases[] = {
        {"cutoffrun-4171-123456-4026531836-Ab3dEf", true, 4171, 123456, 4026531836ULL},
        {"cutoffrun-4171-0-4026531836-Ab3dEf", true, 4171, 0, 4026531836ULL},
        {"cutoffrun-4171-123456-Ab3dEf", false, 0, 0, 0},  // no namespace: whose pid it is cannot be told
        {"cutoffrun-4171-123456-0-Ab3dEf", false, 0, 0, 0},
        {"cutoffrun-Ab3dEf", false, 0, 0, 0},               // an older release's: its owner cannot be told
        {"cutoffrun-4171-123456-4026531836-Ab3", false, 0, 0, 0},
        {"cutoffrun--123456-4026531836-Ab3dEf", false, 0, 0, 0},
        {"cutoffrun-e2e-Ab3dEf", false, 0, 0, 0},
        {"other-4171-123456-4026531836-Ab3dEf", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_owner_id owner;
        EXPECT_EQ(scratch_owner(c.name, owner), c.owned);
        if (c.owned) {
            EXPECT_EQ(owner.pid, c.pid);
            EXPECT_EQ(owner.start_ticks, c.start);
            EXPECT_EQ(owner.pid_namespace, c.pid_namespace);
        }
    }
}

TEST(DescribeAppendFailure, SaysWhatWentWrong) {
    EXPECT_STREQ(describe_append_failure(ENXIO), "it is a FIFO that nobody reads");
    EXPECT_STREQ(describe_append_failure(ETIMEDOUT), "it did not take the record in time");
    EXPECT_STREQ(describe_append_failure(APPEND_CUT_SHORT), "it took only part of the record in time");
    EXPECT_STREQ(describe_append_failure(EACCES), "Permission denied");
}

// Each command has its own deadline, with time held back for the commands
// after it; one started late still gets the grace. The record began at 1000.
TEST(CommandDeadline, HoldsTimeBackForTheCommandsAfter) {
    constexpr long long START = 1000, END = START + RECORD_TIME_LIMIT_MS;
    constexpr long long RESERVE = RECORD_COMMAND_RESERVE_MS, GRACE = RECORD_COMMAND_GRACE_MS;
    struct {
        int index, count;
        long long now, deadline;
    } cases[] = {
        {0, 3, START, END - 2 * RESERVE},                           // the stamp: two commands after it
        {1, 3, START + 5, END - RESERVE},                           // the listing, started at once
        {2, 3, END - 4 * RESERVE, END},                             // the closing line after a slow listing
        {2, 3, END - 100, END - 100 + GRACE},                       // started after its deadline: the grace
        {1, 3, END - RESERVE - 200, END - RESERVE - 200 + GRACE},   // after a stamp ended late: the grace
        {0, 1, START, END},                                         // a single command has the whole time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.index << " of " << c.count << " at " << c.now);
        EXPECT_EQ(command_deadline_ms(START, c.index, c.count, c.now), c.deadline);
    }
}

}  // namespace
