#include "children.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

TEST(BuildClientArgv, SftpThenArgumentsThenNull) {
    const char* texts[MAX_CLIENT_ARGS] = {"-b/tmp/batch", "b c", "", "host"};
    for (int count = 0; count <= MAX_CLIENT_ARGS; ++count) {
        SCOPED_TRACE(count);
        run_settings s;
        s.client_arg_count = count;
        for (int i = 0; i < count; ++i) s.client_args[i] = texts[i];

        const char* argv[CLIENT_ARGV_SIZE];
        for (auto& entry : argv) entry = "unset";
        ASSERT_EQ(build_client_argv(s, argv), count + 2);
        EXPECT_STREQ(argv[0], "sftp");
        for (int i = 0; i < count; ++i) EXPECT_EQ(argv[i + 1], texts[i]);
        EXPECT_EQ(argv[count + 1], nullptr);
    }
}

// The time left until the limit, on the run's clock, is never long by more
// than the rounding up to the millisecond, and 0 once the limit has come.
TEST(MsUntilLimit, RoundsUpAndEndsAtTheLimit) {
    struct {
        long long started_ns_ago;
        int seconds;
        long long least_ms, most_ms;
    } cases[] = {
        // The least allows for the time the test itself takes on a busy machine.
        {0, 2, 1900, 2000},
        {1500000000LL, 2, 400, 500},
        {1999900000LL, 2, 0, 1},  // a tenth of a millisecond before the limit is no more than one
        {2000000000LL, 2, 0, 0},
        {5000000000LL, 2, 0, 0},
        {0, 2147483647, 2147483640000LL, 2147483647000LL},  // the longest limit does not overflow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.started_ns_ago);
        run_start start{CLOCK_MONOTONIC, {}};
        clock_gettime(CLOCK_MONOTONIC, &start.at);
        const long long at_ns = start.at.tv_sec * 1000000000LL + start.at.tv_nsec - c.started_ns_ago;
        start.at = {static_cast<time_t>(at_ns / 1000000000LL), static_cast<long>(at_ns % 1000000000LL)};
        const long long left = ms_until_limit(start, c.seconds);
        EXPECT_GE(left, c.least_ms);
        EXPECT_LE(left, c.most_ms);
    }
}

}  // namespace
