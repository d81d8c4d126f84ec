#include "children.h"

#include <gtest/gtest.h>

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

}  // namespace
