// Ending a real process tree: everything under the root ends, nothing
// beside it does.
#include "process_tree.h"

#include "proc_files.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

#include "bounded_wait.h"
#include "bounds.h"
#include "children.h"
#include "clock.h"
#include "e2e_support.h"
#include "spawn.h"

namespace {

// The fields follow the last ") ": a command name may hold one itself.
TEST(ProcessStat, FieldsAfterTheCommandName) {
    struct {
        const char* stat;
        bool parsed;
        char state;
        pid_t parent, group;
        long long threads, start;
    } cases[] = {
        {"7177 (sftp) S 7170 7171 7160 34816 7170 4194560 118 0 0 0 0 0 0 0 20 0 1 0 123456 8744960 1498", true, 'S',
         7170, 7171, 1, 123456},
        {"7177 (a) b) T 1 7170 7160 34816 7170 4194560 118 0 0 0 0 0 0 0 -2 0 1 0 99 8744960", true, 'T', 1, 7170, 1, 99},
        {"7177 (sftp) Z 7170 7171 7160 0 -1 4227332 118 0 0 0 0 0 0 0 20 0 2 0 4242 0 0", true, 'Z', 7170, 7171, 2, 4242},
        {"42 ((sd-pam)) Z 1", true, 'Z', 1, -1, -1, -1},
        {"7177 (sftp) S 7170 7170 7160 34816 7170 4194560 118 0 0 0 0 0 0 0 20 0 1 0", true, 'S', 7170, 7170, 1, -1},
        {"42 (sftp)", false, 0, -1, -1, -1, -1},
        {"42 (sftp)S", false, 0, -1, -1, -1, -1},
        {"garbage", false, 0, -1, -1, -1, -1},
        {"", false, 0, -1, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stat);
        process_stat stat;
        ASSERT_EQ(parse_process_stat(c.stat, std::strlen(c.stat), stat), c.parsed);
        EXPECT_EQ(stat.state, c.state);
        EXPECT_EQ(stat.parent, c.parent);
        EXPECT_EQ(stat.group, c.group);
        EXPECT_EQ(stat.threads, c.threads);
        EXPECT_EQ(stat.start_ticks, c.start);
    }
}

std::vector<pid_t> as_vector(const pid_list& pids) { return std::vector<pid_t>(pids.items, pids.items + pids.count); }

// A children file read in pieces of any size gives every pid whole, a
// number split between two pieces included.
TEST(PidListParser, NumbersSplitAcrossPieces) {
    const std::string text = "7177 12 3 100000 ";
    const std::vector<pid_t> expected = {7177, 12, 3, 100000};
    for (size_t piece = 1; piece <= text.size(); ++piece) {
        SCOPED_TRACE(piece);
        pid_list_parser parser;
        pid_list pids;
        for (size_t at = 0; at < text.size(); at += piece)
            parse_pid_list(parser, text.data() + at, std::min(piece, text.size() - at), pids);
        finish_pid_list(parser, pids);
        EXPECT_EQ(as_vector(pids), expected);
        free_pid_list(pids);
    }
    // The end of the text ends the last number; a number too large to be a
    // pid is dropped.
    pid_list_parser parser;
    pid_list pids;
    const std::string tail = "41 99999999999999 7";
    parse_pid_list(parser, tail.data(), tail.size(), pids);
    EXPECT_EQ(as_vector(pids), std::vector<pid_t>{41});
    finish_pid_list(parser, pids);
    EXPECT_EQ(as_vector(pids), (std::vector<pid_t>{41, 7}));
    free_pid_list(pids);
}

// Far more pids than a first allocation holds, all kept in order.
TEST(PidList, GrowsWithoutLimit) {
    pid_list pids;
    for (pid_t pid = 1; pid <= 10000; ++pid) ASSERT_TRUE(add_pid(pids, pid));
    ASSERT_EQ(pids.count, 10000u);
    for (pid_t pid = 1; pid <= 10000; ++pid) ASSERT_EQ(pids.items[pid - 1], pid);
    free_pid_list(pids);
}

// This process in the supervisor's part: a child subreaper, so that what
// a killed process leaves comes back here, or (where the kernel refuses
// it) not.
class TreeTest : public E2ETest {
protected:
    static void adopt_orphans_here(bool adopt) {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, adopt ? 1UL : 0UL, 0UL, 0UL, 0UL), 0);
    }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL);
        E2ETest::TearDown();
    }
    // Forks a child in work() that runs `body`; returns its pid.
    template <typename Body>
    pid_t start(Body body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(work().c_str()) != 0) _exit(126);
            body();
            _exit(127);
        }
        return pid;
    }
    pid_t start_shell(const std::string& script) {
        return start([&] { execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr)); });
    }
    // Waits until `count` processes run in work() (the root among them).
    void await_processes(size_t count) {
        auto start = std::chrono::steady_clock::now();
        while (leftovers().size() < count) {
            ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
                << "only " << leftovers().size() << " of " << count << " processes started";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The walk collects what it killed, the root among them.
    void expect_all_ended(pid_t root) {
        EXPECT_EQ(waitpid(root, nullptr, WNOHANG), -1) << "the root was not collected";
        EXPECT_EQ(leftovers(), std::vector<pid_t>{});
    }
};

// The same walks with and without the subreaper: without it, each
// process's children are read before it is killed.
class ProcessTree : public TreeTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        adopt_orphans_here(GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(, ProcessTree, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Subreaper" : "NoSubreaper";
                         });

TEST_P(ProcessTree, DeepAndWideTreesEndWhole) {
    // root sh -> subshell -> 3 sleeps; root sh -> sh -> sh -> sleep
    pid_t root = start_shell("(sleep 100 & sleep 100 & sleep 100 & wait) & "
                             "sh -c 'sh -c \"sleep 100; :\"; :' & wait");
    await_processes(8);
    EXPECT_EQ(end_process_tree(root, DEATH_TIME_LIMIT_MS).killed, 8);
    expect_all_ended(root);
}

// A tree that forks all the time: a process killed before its children
// are read can fork no more, so nothing forked during the walk is left.
TEST_P(ProcessTree, ForkingTreeLeavesNothing) {
    pid_t root = start_shell("while :; do sleep 100 & done");
    await_processes(50);
    EXPECT_GE(end_process_tree(root, DEATH_TIME_LIMIT_MS).killed, 50);
    expect_all_ended(root);
}

// A 12-deep chain whose nodes each fork anew once the node 12 above them
// has died, and die slowly (4,000 descriptors each): ended one level at a
// time it grows back as fast. Nothing of it is left, in every round, and
// the walk keeps its bound.
TEST_P(ProcessTree, ReforkingChainLeavesNothing) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t root = start([&] {
            dup2(ready[1], STDOUT_FILENO);
            execl(REFORKING_CHAIN, "reforking_chain", "12", "4000", static_cast<char*>(nullptr));
        });
        close(ready[1]);
        char line[6];
        {
            const bounded_wait bound(20, "the chain to be built");
            ASSERT_EQ(::read(ready[0], line, sizeof line), static_cast<ssize_t>(sizeof line));
        }
        close(ready[0]);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_GE(end_process_tree(root, DEATH_TIME_LIMIT_MS).killed, 12);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::milliseconds(DEATH_TIME_LIMIT_MS + 1500)) << "the walk outran its bound";
        EXPECT_EQ(leftovers(), std::vector<pid_t>{});
        // What is left forks on as it is killed.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !leftovers().empty() && std::chrono::steady_clock::now() < until;)
            for (pid_t pid : leftovers()) kill(pid, SIGKILL);
        expect_all_ended(root);
    }
}

// A child forked by a second thread is listed under that thread only, as
// long as the thread lives.
TEST_P(ProcessTree, ChildrenOfEveryThreadAreFound) {
    pid_t root = start([] {
        std::thread forker([] {
            if (fork() == 0) {
                execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
                _exit(127);
            }
            pause();
        });
        forker.join();
    });
    await_processes(2);
    EXPECT_EQ(end_process_tree(root, DEATH_TIME_LIMIT_MS).killed, 2);
    expect_all_ended(root);
}

// A process whose main thread has ended while another thread runs shows
// state Z, and is alive: it ends with the tree.
TEST_P(ProcessTree, ProcessWhoseMainThreadEndedIsEnded) {
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    pid_t root = start([&] {
        const pid_t leaderless = fork();
        if (leaderless == 0) {
            pthread_t sleeper;
            if (pthread_create(&sleeper, nullptr, [](void*) -> void* { for (;;) pause(); }, nullptr) != 0) _exit(1);
            // The main thread alone ends: pthread_exit would unwind through the test's frames.
            syscall(SYS_exit, 0);
        }
        if (write(ids[1], &leaderless, sizeof leaderless) != sizeof leaderless) _exit(1);
        pause();
    });
    close(ids[1]);
    pid_t leaderless = -1;
    {
        const bounded_wait bound(20, "the root to say who its child is");
        ASSERT_EQ(::read(ids[0], &leaderless, sizeof leaderless), static_cast<ssize_t>(sizeof leaderless));
    }
    close(ids[0]);
    const auto started = std::chrono::steady_clock::now();
    while (read_text("/proc/" + std::to_string(leaderless) + "/stat").find(") Z ") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
            << "gave up waiting for the child's main thread to end: " << describe_process(leaderless);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(process_alive(leaderless)) << "its other thread ended too";
    EXPECT_EQ(end_process_tree(root, DEATH_TIME_LIMIT_MS).killed, 2);
    EXPECT_FALSE(process_alive(leaderless)) << "outlived the walk: " << describe_process(leaderless);
    expect_all_ended(root);
    kill(leaderless, SIGKILL);
}

TEST_P(ProcessTree, ProcessesBesideTheTreeAreLeftAlone) {
    // Older than the root, in an earlier clock tick: the caller's.
    pid_t bystander = start_shell("exec sleep 100");
    set_apart_earlier_children();
    pid_t root = start_shell("sleep 100 & wait");
    await_processes(3);
    EXPECT_EQ(end_process_tree(root, DEATH_TIME_LIMIT_MS).killed, 2);
    EXPECT_TRUE(process_alive(bystander));
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
    EXPECT_EQ(leftovers(), std::vector<pid_t>{});
}

class RunProcesses : public TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        adopt_orphans_here(true);
    }
    // A client that at once detaches a helper (a double fork with setsid,
    // as a daemon does). Returns the client once the helper has come back
    // to this process; `helper` gets the helper's pid.
    pid_t start_detaching_client(pid_t& helper) {
        int ids[2];
        if (pipe(ids) != 0) return -1;
        pid_t client = start([&] {
            pid_t first = fork();
            if (first == 0) {
                setsid();
                const pid_t parent = getpid();
                if (fork() == 0) {
                    while (getppid() == parent) sched_yield();
                    pid_t self = getpid();
                    if (write(ids[1], &self, sizeof self) != sizeof self) _exit(1);
                    pause();
                }
                _exit(0);
            }
            waitpid(first, nullptr, 0);
            pause();
        });
        close(ids[1]);
        helper = -1;
        const bounded_wait bound(20, "the detached helper to say who it is");
        if (::read(ids[0], &helper, sizeof helper) != sizeof helper) helper = -1;
        close(ids[0]);
        return client;
    }
};

// A helper detached at once nearly always starts within the client's own
// clock tick; it ends with the client all the same.
TEST_F(RunProcesses, HelperDetachedWithinTheClientsTickEnds) {
    for (int round = 0; round < 5; ++round) {
        pid_t helper = -1;
        pid_t client = start_detaching_client(helper);
        ASSERT_GT(helper, 0);
        EXPECT_TRUE(end_process_tree(client, KILLED_CHILD_WAIT_MS).root_died);
        EXPECT_FALSE(process_alive(helper)) << "round " << round << ": the detached helper outlived the client";
        kill(helper, SIGKILL);
        waitpid(helper, nullptr, 0);
    }
    EXPECT_EQ(leftovers(), std::vector<pid_t>{});
}

// A child this process had already, forked just before the client (in the
// same tick but for the wait), is the caller's and is left alone.
TEST_F(RunProcesses, EarlierChildInTheClientsTickIsLeftAlone) {
    for (int round = 0; round < 5; ++round) {
        pid_t earlier = start([] { pause(); });
        set_apart_earlier_children();
        pid_t client = start([] { pause(); });
        EXPECT_TRUE(end_process_tree(client, KILLED_CHILD_WAIT_MS).root_died);
        EXPECT_TRUE(process_alive(earlier)) << "round " << round << ": a child older than the client was killed";
        kill(earlier, SIGKILL);
        waitpid(earlier, nullptr, 0);
    }
    EXPECT_EQ(leftovers(), std::vector<pid_t>{});
}

// The supervisor's own processes (a writer left to land its batch, a
// record command's shell and what that started) are never taken for
// orphans of the run, however late they started: only the client and what
// came from it end.
TEST_F(RunProcesses, OwnProcessesAreNeverTaken) {
    pid_t client = start([] { pause(); });
    pid_t writer = start([] { pause(); });
    ASSERT_TRUE(note_own_process(writer, own_kind::writer));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t shell = start([&] {
        setpgid(0, 0);
        if (fork() == 0) pause();  // what the command's shell started, in its group
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
    });
    setpgid(shell, shell);
    ASSERT_TRUE(note_own_process(shell, own_kind::record_shell));
    close(ready[1]);
    char byte;
    {
        const bounded_wait bound(20, "the record shell's child to start");
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    close(ready[0]);
    await_processes(4);
    EXPECT_TRUE(end_process_tree(client, KILLED_CHILD_WAIT_MS).root_died);
    const std::vector<pid_t> left = leftovers();
    EXPECT_EQ(left.size(), 3u) << "the walk took one of the supervisor's own processes";
    EXPECT_TRUE(process_alive(writer));
    EXPECT_TRUE(process_alive(shell));
    kill(-shell, SIGKILL);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    waitpid(shell, nullptr, 0);
    forget_own_process(writer);
    forget_own_process(shell);
    EXPECT_GE(seconds_until_gone(left, 5), 0);
}

}  // namespace
