// The cgroup v2 path a /proc/PID/cgroup text gives, where a run's cgroup
// may be made; never one outside the cgroup namespace's root.
#include "run_cgroup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(CgroupV2Path, OnlyAPlainPathOfTheUnifiedHierarchy) {
    struct {
        const char* text;
        const char* path;  // null: none
    } cases[] = {
        {"0::/\n", "/"},
        {"0::/system.slice/cron.service\n", "/system.slice/cron.service"},
        {"12:pids:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice/user-1000.slice/session-3.scope\n",
         "/user.slice/user-1000.slice/session-3.scope"},
        {"0::/a b", "/a b"},                       // the last line need not end
        {"12:pids:/user.slice\n1:name=systemd:/\n", nullptr},  // cgroup v1 alone
        {"0::/../../other.slice\n", nullptr},      // outside this namespace's root
        {"0::/gone (deleted)\n", nullptr},
        {"0::relative\n", nullptr},
        {"10::/x\n", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char path[64];
        const bool found = cgroup_v2_path(c.text, std::strlen(c.text), path, sizeof path);
        ASSERT_EQ(found, c.path != nullptr);
        if (found) {
            EXPECT_STREQ(path, c.path);
        }
    }
    // A path too long for the buffer is none, never one cut short.
    const std::string longer = "0::/" + std::string(100, 'x') + "\n";
    char path[64];
    EXPECT_FALSE(cgroup_v2_path(longer.data(), longer.size(), path, sizeof path));
}

}  // namespace
