#include "incident_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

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

    // A reader that never reads: the pipe fills and the time runs out.
    int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    static char big[1 << 20];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(append_to_file(path_.c_str(), big, sizeof big, 300), ETIMEDOUT);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.25);  // the deadline is kept in whole milliseconds
    EXPECT_LT(took, 3.0);
    close(reader);

    std::string sub = dir_ + "/dir";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(append_to_file(sub.c_str(), "x\n", 2, 1000), EISDIR);
}

TEST(DescribeAppendFailure, SaysWhatWentWrong) {
    EXPECT_STREQ(describe_append_failure(ENXIO), "it is a FIFO that nobody reads");
    EXPECT_STREQ(describe_append_failure(ETIMEDOUT), "it did not take the record in time");
    EXPECT_STREQ(describe_append_failure(EACCES), "Permission denied");
}

// Each command has its own deadline, with time held back for the commands
// after it; one started late still gets the grace. The record began at 1000.
TEST(CommandDeadline, HoldsTimeBackForTheCommandsAfter) {
    struct {
        int index, count;
        long long now, deadline;
    } cases[] = {
        {0, 3, 1000, 24500},   // the stamp: two commands after it
        {1, 3, 1005, 26000},   // the listing, started at once
        {2, 3, 23000, 27500},  // the closing line after a slow listing
        {2, 3, 27400, 27900},  // started after its deadline: the grace
        {1, 3, 25800, 26300},  // after a stamp ended late: the grace
        {0, 1, 1000, 27500},   // a single command has the whole time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.index << " of " << c.count << " at " << c.now);
        EXPECT_EQ(command_deadline_ms(1000, c.index, c.count, c.now), c.deadline);
    }
}

}  // namespace
