// Many runs at once or in a row. These run alone (RUN_SERIAL): they load
// both cores, which the wall-clock bounds of other tests do not allow for.
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "bounds.h"
#include "e2e_support.h"
#include "process_tree.h"

namespace {

class Load : public E2ETest {};

// A client already dead but not yet collected is listed as a zombie by
// Debian 11's procps: "sftp <defunct>".
bool is_ps_line(const std::string& line) {
    static const std::regex ps_line(R"(\s*\d+ \S+ +\d\d:\d\d:\d\d sftp( <defunct>)?)");
    return std::regex_match(line, ps_line);
}

// Simultaneous cut-offs in one directory: every record whole (a stamp,
// its listing, KILLING FTP, nothing of another record in between), no line
// torn, every client in a record and dead, and nothing said but "killing
// sftp" from each run and, for a listing that was still running at its
// deadline, that it was ended: two busy CPUs cannot list the processes of
// 200 runs 200 times within it. That is said only by a run that lasted
// past the deadline, which a listing ended early would not. The limit leaves every client time to start before the first
// cut-off: starting 200 runs takes the shell 8 s in a sanitizer build, and
// a cut-off's record commands would then slow the clients still starting
// past a short limit.
//
// Last, the same on a disk kept busy as a package install keeps it (small
// files written, each fsync'd and renamed), without /dev/shm: a healthy
// disk that answers slowly under such load must neither mix a record nor
// be blamed for one.
//
// A sanitizer build is slower: 200 of its cut-offs on a busy disk and two
// CPUs went past what the record's deadlines allow, so there the many are
// 100.
constexpr const char* LISTING_ENDED = "record command did not finish in time and was ended: ps | grep sftp";

#if CUTOFFRUN_SANITIZED
constexpr int MANY_AT_ONCE = 100;
#else
constexpr int MANY_AT_ONCE = 200;
#endif

TEST_F(Load, SimultaneousTimeoutsInOneDirectory) {
    struct load_case {
        int runs;
        int limit;
        bool busy_disk;
    };
    for (load_case load : {load_case{2, 3, false}, load_case{20, 3, false}, load_case{MANY_AT_ONCE, 15, false},
                           load_case{MANY_AT_ONCE, 15, true}}) {
        const int runs = load.runs;
        SCOPED_TRACE(std::to_string(runs) + (load.busy_disk ? " on a busy disk" : ""));
        if (load.busy_disk && geteuid() != 0) {
            std::printf("skipped: the busy disk needs root (a mount namespace without /dev/shm)\n");
            continue;
        }
        ASSERT_EQ(run("rm -rf errorlogs pids statuses seconds churn churning && mkdir churn").status, 0);
        std::string runs_loop =
            "t0=$(date +%s); i=0; while [ $i -lt " + std::to_string(runs) + " ]; do "
            "  (FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -" + std::to_string(load.limit) +
            " host; echo $? >> statuses; echo $(( $(date +%s) - t0 )) >> seconds) & "
            "  i=$((i+1)); done; wait";
        if (load.busy_disk)
            runs_loop = "touch churning; for w in 1 2 3 4; do "
                        "  (n=0; while [ -e churning ]; do echo $n > churn/$w.new && sync churn/$w.new && "
                        "   mv churn/$w.new churn/$w-$((n % 50)); n=$((n+1)); done) & "
                        "done; "
                        "unshare -m --propagation private sh -c " +
                        shell_quoted("mount -t tmpfs -o ro tmpfs /dev/shm && " + runs_loop) + "; rm churning; wait";
        run_result r = run(runs_loop, 120);
        EXPECT_EQ(split_lines(read("statuses")), std::vector<std::string>(runs, "1"));
        int killing = 0, listings_ended = 0;
        for (const std::string& line : split_lines(r.err))
            if (line == "killing sftp")
                ++killing;
            else if (line == LISTING_ENDED)
                ++listings_ended;
            else
                ADD_FAILURE() << "said: " << line;
        EXPECT_EQ(killing, runs);
        // Whole seconds from before the first run started to each run's end.
        const int past_listing_deadline = load.limit + RECORD_COMMAND_DEADLINES_MS[1] / 1000 - 1;
        int lasted_past_it = 0;
        for (const std::string& seconds : split_lines(read("seconds")))
            if (std::stoi(seconds) >= past_listing_deadline) ++lasted_past_it;
        EXPECT_LE(listings_ended, lasted_past_it) << "a listing said ended before its deadline";
        if (listings_ended > 0) std::printf("%d of %d listings ran to their deadline\n", listings_ended, runs);

        std::vector<incident_record> records = parse_incident_log(read("errorlogs"));
        EXPECT_EQ(records.size(), static_cast<size_t>(runs));
        std::set<pid_t> listed;
        for (const incident_record& record : records)
            for (const std::string& line : record.listing) {
                EXPECT_TRUE(is_ps_line(line)) << "torn or foreign line: " << line;
                listed.insert(listed_pid(line));
            }
        std::vector<pid_t> clients = read_pids("pids");
        ASSERT_EQ(clients.size(), static_cast<size_t>(runs)) << "not every client started within the limit";
        for (pid_t client : clients) {
            EXPECT_TRUE(listed.count(client)) << "client " << client << " is in no record";
            EXPECT_FALSE(process_alive(client));
        }
    }
}

// Every exit code from 0 to 255, one run each.
TEST_F(Load, EveryExitCodePassesThrough) {
    run_result r = run(
        "for code in $(seq 0 255); do "
        "  FAKE_SFTP=exit:$code \"$CUTOFFRUN\" -30 host; got=$?; "
        "  [ $got = $code ] || echo \"code $code gave $got\"; "
        "done");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists("errorlogs"));
}

// Hundreds of short runs in a row: every status right and every client
// started with the same three descriptors, so nothing leaks from run to run.
// A run whose client dies of SIGTERM dies of it too: the shell says so, as
// it does for a bare sftp, and nothing else is said.
TEST_F(Load, HundredsOfShortRunsInARow) {
    constexpr int RUNS = 300;
    run_result r = run(
        "export FAKE_SFTP_REPORT=report; i=0; while [ $i -lt " + std::to_string(RUNS) + " ]; do "
        "  code=$((i % 7)); trace=$(( (i % 2) * 1000 + 30 )); "
        "  if [ $((i % 10)) = 9 ]; then step=signal:15; want=143; else step=exit:$code; want=$code; fi; "
        "  FAKE_SFTP=$step \"$CUTOFFRUN\" -$trace host > out; got=$?; "
        "  [ $got = $want ] || echo \"run $i: $got, expected $want\"; "
        "  i=$((i+1)); done", 120);
    EXPECT_EQ(r.out, "");
    std::string terminated;
    for (int i = 0; i < RUNS / 10; ++i) terminated += "Terminated\n";
    EXPECT_EQ(r.err, terminated);
    std::vector<std::string> reports = split_lines(read("report"));
    ASSERT_EQ(reports.size(), static_cast<size_t>(RUNS));
    for (const std::string& report : reports) ASSERT_EQ(report, "fds=0,1,2 sigpipe=default sigchld=default sigint=default sigquit=default sigxfsz=default");
    EXPECT_FALSE(exists("errorlogs"));
}

// A tree held at a process cap (a pids cgroup, root only), every process
// forking again whenever a place frees up: ending it takes the walk its
// bound and one pass at most, whatever the cap and however fast they fork.
// What the walk could not reach in that time (1,900 processes trying to
// fork as fast as they can starve it of the CPU) the run's cgroup ends:
// with one, nothing is left. Such a tree needs the CPUs of about eight
// cores; a smaller machine runs the rows that leave it room (on two, the
// 1,900 alone, each waking ten times a second, hold up the walk). A
// sanitizer build's processes need about twice the CPU for the same tree
// (on fifteen, its walk of 1,900 forking at once went a few milliseconds
// past the bound).
#if CUTOFFRUN_SANITIZED
constexpr long TREE_CPU_FACTOR = 2;
#else
constexpr long TREE_CPU_FACTOR = 1;
#endif

TEST_F(Load, TreeAtAProcessCapEndsWithinTheWalksBound) {
    const std::string pids_root = "/sys/fs/cgroup/pids";
    if (geteuid() != 0 || access((pids_root + "/cgroup.procs").c_str(), W_OK) != 0)
        GTEST_SKIP() << "needs root and a pids cgroup hierarchy at " << pids_root;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
    struct {
        int cap;
        int retry_ms;      // between failed forks
        bool run_cgroup;   // ended through one too
        long cpus;         // that the tree leaves room on
    } cases[] = {
        {250, 100, false, 1}, {1900, 100, false, 4}, {1900, 1, false, 8}, {250, 1, true, 8}, {1900, 1, true, 8},
    };
    for (const auto& c : cases) {
        cpu_set_t usable;
        if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) < c.cpus * TREE_CPU_FACTOR) continue;
        SCOPED_TRACE("cap " + std::to_string(c.cap) + ", a fork tried every " + std::to_string(c.retry_ms) + " ms" +
                     (c.run_cgroup ? ", in a cgroup of the run's" : ""));
        const run_cgroup own = c.run_cgroup ? make_run_cgroup() : run_cgroup{};
        if (c.run_cgroup) {
            ASSERT_GE(own.dir, 0) << "no cgroup v2 of this process's own to make one in";
        }
        const std::string group = pids_root + "/cutoffrun-test-" + std::to_string(getpid());
        ASSERT_EQ(mkdir(group.c_str(), 0700), 0) << std::strerror(errno);
        const int max = open((group + "/pids.max").c_str(), O_WRONLY | O_CLOEXEC);
        const std::string cap_text = std::to_string(c.cap);
        ASSERT_EQ(write(max, cap_text.data(), cap_text.size()), static_cast<ssize_t>(cap_text.size()));
        close(max);
        const int procs = open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(procs, 0);
        const int run_procs = open_run_cgroup_procs(own);
        const pid_t root = fork();
        if (root == 0) {
            if (chdir(work().c_str()) != 0 || write(procs, "0", 1) != 1 || (run_procs >= 0 && write(run_procs, "0", 1) != 1))
                _exit(126);
            for (;;)
                if (fork() < 0) poll(nullptr, 0, c.retry_ms);
        }
        close(procs);
        if (run_procs >= 0) close(run_procs);
        const auto filled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string current = read_text(group + "/pids.current");
            if (!current.empty() && std::stoi(current) >= c.cap) break;
            ASSERT_LT(std::chrono::steady_clock::now(), filled) << "the tree did not reach its cap";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto started = std::chrono::steady_clock::now();
        end_process_tree(root, DEATH_TIME_LIMIT_MS, own);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::milliseconds(DEATH_TIME_LIMIT_MS + 500));
        // Killed, the root dies by itself, within what the program gives a
        // killed client on a loaded machine (a sanitized build's 1,900
        // processes load it): it can fork no more.
        EXPECT_GE(seconds_until_gone({root}, KILLED_CHILD_WAIT_MS / 1000.0), 0) << "the root outlived its kill";
        if (c.run_cgroup) {
            EXPECT_GE(seconds_until_gone(leftovers(), 5), 0) << leftovers().size() << " processes outlived the walk";
        }
        // What is left can fork no more once the cap is 0; then it is
        // killed, reaped (it comes back here) and the groups can go.
        const int no_more = open((group + "/pids.max").c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(write(no_more, "0", 1), 1);
        close(no_more);
        const auto emptied = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rmdir(group.c_str()) != 0 && std::chrono::steady_clock::now() < emptied) {
            for (const std::string& pid : split_lines(read_text(group + "/cgroup.procs"))) kill(std::stoi(pid), SIGKILL);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(access(group.c_str(), F_OK), 0) << "the tree could not be ended after the test";
        remove_run_cgroup(own, deadline::in_ms(5000));
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL);
}

}  // namespace
