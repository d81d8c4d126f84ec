// Many runs at once or in a row. These run alone (RUN_SERIAL): they load
// both cores, which the wall-clock bounds of other tests do not allow for.
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>

#include "bounds.h"
#include "e2e_support.h"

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

}  // namespace
