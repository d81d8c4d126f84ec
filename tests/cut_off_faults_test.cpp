// A cut-off against what can hold it up: an errorlogs that cannot be
// written, record commands that never end, a file system that stops
// answering, a client stuck in the kernel. Each case times the cut-off
// against its bounds, so these run alone (RUN_SERIAL): beside each other
// on a busy machine, they would time each other.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "incident_log.h"
#include "output.h"
#include "process_tree.h"

namespace {

// Runs `run` (a shell command line that starts the program, by default a
// stand-in client that sleeps past a limit of 1 s) after `setup`, noting
// when the client died and when the run ended ("client-gone" and "ended"
// against "started"); see the fixture.
std::string timed_cut_off(const std::string& setup, const std::string& run, const std::string& after) {
    return "\"$FIXTURES/timed_cut_off.sh\" " + shell_quoted(setup) + " " + shell_quoted(run) + " " +
           shell_quoted(after);
}

class CutOffFaults : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        chmod(root_.c_str(), 0755);
    }

    // Seconds from the run's start to the time noted in `file`.
    double since_start(const std::string& file) const { return seconds_between("started", file); }
    // Processes of the test left once a frozen file system was thawed (an
    // appender finishing its record) get a moment to end.
    void await_no_leftovers(double limit) const {
        auto start = std::chrono::steady_clock::now();
        while (!leftovers().empty() &&
               std::chrono::steady_clock::now() - start < std::chrono::duration<double>(limit))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

// Whatever errorlogs is, whatever a record command does, whatever the
// file system under the run does: the client dies a bounded time after the
// limit, the run ends a bounded time after that, and what went wrong is
// said after "killing sftp".
TEST_F(CutOffFaults, RecordThatCannotBeWrittenDoesNotHoldUpTheKill) {
    // A ps that never returns, first on PATH for the record's shell only.
    ASSERT_EQ(run("head -c 100000 /dev/zero > big && mkdir bin && "
                  "cp \"$CUTOFFRUN\" \"$STUB_DIR/sftp\" bin/").status, 0);
    const bool root = geteuid() == 0;
    bool leases = false;  // not where the file system or the machine's settings refuse them
    if (const int probe = open(path("lease-probe").c_str(), O_RDONLY | O_CREAT, 0644); probe >= 0) {
        leases = fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
        close(probe);
    }
    std::unique_ptr<loop_file_system> hung;
    if (root) {
        hung = std::make_unique<loop_file_system>(path("hung"));
        ASSERT_TRUE(hung->mounted());
    }
    // /tmp replaced by a small tmpfs in a mount namespace of its own.
    auto with_tmp = [](const std::string& mount) { return "\"$FIXTURES/with_own_tmp.sh\" " + shell_quoted(mount); };
    enum class log_ends { empty, one_record, as_big_was };
    struct {
        const char* name;
        bool needs_root;
        std::string setup, run, after;
        std::string err;       // a regular expression
        double kill_wait;      // seconds past the limit until the client has died
        double end_wait;       // seconds past that until the run has ended
        log_ends log;
        bool frozen = false;   // the run works in the hung file system
        bool leased = false;   // errorlogs is under another process's lease
    } cases[] = {
        {"a FIFO nobody reads", false, "mkfifo errorlogs", "", "",
         "killing sftp\ncannot append the record to errorlogs: it is a FIFO that nobody reads\n", 0, 0,
         log_ends::empty},
        {"a directory", false, "mkdir errorlogs", "", "",
         "killing sftp\ncannot append the record to errorlogs: Is a directory\n", 0, 0, log_ends::empty},
        // An NFS server's delegation or a Samba oplock: the append's open is
        // answered EWOULDBLOCK until the holder, asked with SIGIO, gives it up.
        {"under a lease another process gives up when asked", false,
         "touch errorlogs && perl -MFcntl -e '"
         "open(my $f, q(<), q(errorlogs)) or die; "
         "$SIG{IO} = sub { open(my $m, q(>), q(lease-asked)); fcntl($f, 1024, F_UNLCK) or die; exit 0 }; "
         "fcntl($f, 1024, F_RDLCK) or die qq(no lease: $!\\n); open(my $r, q(>), q(leased)); sleep 60' & "
         "echo $! > locker; await 'the lease on errorlogs to be taken' 10 '[ -e leased ]'",
         "", "[ -e lease-asked ] || echo the lease was never asked back >&2; kill $(cat locker) 2>/dev/null; wait",
         "killing sftp\n", 0, 0, log_ends::one_record, false, true},
        {"a record command that never returns", false, "PATH=$FIXTURES/ps_that_never_returns:$PATH", "", "",
         "killing sftp\nrecord command did not finish in time and was ended: ps \\| grep sftp\n",
         RECORD_COMMAND_DEADLINES_MS[1] / 1000.0,  // the listing's deadline
         0, log_ends::one_record},
        // Its output held open past its end: ended at its deadline, with what
        // it printed kept, and the later commands run in their own time.
        {"a record command that leaves a child holding its output", false, "",
         "PATH=$FIXTURES/date_that_leaves_a_child:$PATH FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -1 host", "",
         "killing sftp\nrecord command did not finish in time and was ended: date \\+%Y%j' '%TZ\n",
         RECORD_TIME_LIMIT_MS / 1000.0, 0, log_ends::one_record},
        {"beyond the file-size limit", false, "cp big errorlogs",
         "(ulimit -f 20; FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -1 host)", "",
         "killing sftp\ncannot append the record to errorlogs: File too large\n", 0, 0, log_ends::as_big_was},
        // /tmp and /dev/shm are never touched.
        {"/tmp full", true, "", with_tmp("mount -t tmpfs -o size=16k tmpfs /tmp && { cat /dev/zero > /tmp/fill; } 2>/dev/null"),
         "", "killing sftp\n", 0, 0, log_ends::one_record},
        {"/tmp and /dev/shm read-only", true, "", with_tmp("mount -t tmpfs -o ro tmpfs /tmp"), "", "killing sftp\n", 0,
         0, log_ends::one_record},
        {"/tmp and the working directory read-only", true, "mkdir -p ro",
         "unshare -m --propagation private sh -c 'mount -t tmpfs -o ro tmpfs /dev/shm && mount --bind ro ro && "
         "mount -o remount,bind,ro ro && cd ro && mount -t tmpfs -o ro tmpfs /tmp && "
         "PATH=../bin:$PATH FAKE_SFTP=sleep:60 FAKE_SFTP_PID=../pids ../bin/cutoffrun -1 host'",
         "", "killing sftp\ncannot append the record to errorlogs: Read-only file system\n", 0, 0, log_ends::empty},
        {"the working directory on a hung file system", true, "",
         "(cd hung && FAKE_SFTP=sleep:60 FAKE_SFTP_PID=\"$T/pids\" \"$CUTOFFRUN\" -1 host)", "",
         "killing sftp\nerrorlogs did not answer in time; process \\d+ appends the record when it does\n", 0,
         APPEND_WAIT_MS / 1000.0, log_ends::one_record, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        if (c.leased && !leases) continue;
        ASSERT_EQ(run("rm -rf errorlogs hung/errorlogs pids stuck-pid locker leased lease-asked").status, 0);
        const std::string log = c.frozen ? "hung/errorlogs" : "errorlogs";
        if (c.frozen) {
            ASSERT_TRUE(hung->freeze());
        }
        run_result r = run(timed_cut_off(c.setup, c.run, c.after), 45);
        if (c.frozen) {
            EXPECT_TRUE(hung->thaw());
            await_no_leftovers(10);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        double gone = since_start("client-gone"), ended = since_start("ended");
        EXPECT_GE(gone, 1.0);
        EXPECT_LT(gone, 1.0 + c.kill_wait + CUTOFF_MARGIN_S) << "the client outlived the limit too long";
        EXPECT_LT(ended, 1.0 + c.kill_wait + c.end_wait + CUTOFF_MARGIN_S);
        switch (c.log) {
        case log_ends::empty: {
            struct stat st;  // reading a FIFO would wait for a writer
            EXPECT_TRUE(stat(path(log).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0);
            break;
        }
        case log_ends::one_record:
            EXPECT_EQ(parse_incident_log(read(log)).size(), 1u);
            break;
        case log_ends::as_big_was:
            EXPECT_TRUE(read(log) == read("big")) << "errorlogs changed";
            break;
        }
        if (exists("stuck-pid")) {
            EXPECT_FALSE(process_alive(read_pids("stuck-pid")[0])) << "the stuck ps was left running";
        }
    }
}

// A file system that stops answering (lookups, stat, reads and writes all
// wait) under a PATH entry, under /tmp or under the working directory: the
// client dies at the limit
// (plus the second a helper is given), the run ends within its bounds, and
// once the file system answers nothing is left and the record is whole
// where it belongs.
TEST_F(CutOffFaults, FileSystemThatStopsAnswering) {
    const std::string why = hanging_file_system::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(run("mkdir bin && cp \"$CUTOFFRUN\" \"$STUB_DIR/sftp\" \"$HUNG_FS_BIN\" bin/ && mkdir tmpb ctl").status,
              0);
    const std::string run_client = "FAKE_SFTP=sleep:60 FAKE_SFTP_PID=\"$T/pids\" \"$CUTOFFRUN\" -2 host";
    const std::string hang = "touch \"$HANG_FLAG\"";
    const std::string appends = "errorlogs did not answer in time; process \\d+ appends the record when it does\n";
    struct {
        const char* name;
        std::string script;
        std::string err;   // a regular expression
        double kill_wait;  // seconds past the limit until the client has died (-1: it never ran to write its pid)
        double end_wait;   // seconds past the limit until the run has ended
        const char* log;   // where the record is, once the file system answers (null: nowhere)
    } cases[] = {
        {"a PATH entry ahead of sftp's",
         hang + "; PATH=$T/stuck/bin:$PATH FAKE_SFTP=sleep:60 \"$CUTOFFRUN\" -2 host", "killing sftp\n", -1,
         PATH_ENTRY_WAIT_MS / 1000.0, "errorlogs"},
        // Between the entries that hold date and ps and the one that holds
        // grep: one wait, and the entry after grep's is never looked at.
        {"PATH entries between the record's programs' and after them",
         "mkdir -p d1 d2 stuck/a stuck/b && ln -sf \"$(command -v date)\" \"$(command -v ps)\" \"$STUB_DIR/sftp\" d1/ && "
         "ln -sf \"$(command -v grep)\" d2/ && " + hang + "; PATH=$T/d1:$T/stuck/a:$T/d2:$T/stuck/b:$PATH " + run_client,
         "killing sftp\n", PATH_ENTRY_WAIT_MS / 1000.0, PATH_ENTRY_WAIT_MS / 1000.0, "errorlogs"},
        // After the entries that hold date, ps and grep: never looked at.
        {"a PATH entry after the record's programs'", hang + "; PATH=$PATH:$T/stuck/bin " + run_client, "killing sftp\n",
         0, 0, "errorlogs"},
        // The lookups' wait and the client's do not add up: within 8 s.
        {"a PATH entry ahead of sftp's, sftp stuck in it past killing",
         "touch \"$DEAF_FLAG\"; " + hang + "; PATH=$T/stuck/bin:$PATH FAKE_SFTP=sleep:60 \"$CUTOFFRUN\" -2 host",
         "killing sftp\nsftp \\(process \\d+\\) did not end when killed; it is left to init\n", -1,
         8.0 - CUTOFF_MARGIN_S, "errorlogs"},
        // Never touched: it costs nothing.
        {"/tmp", "\"$FIXTURES/tmp_stops_answering.sh\"", "killing sftp\n", 0, 0, "errorlogs"},
        {"the working directory", "cd stuck && " + hang + " && " + run_client, "killing sftp\n" + appends, 0,
         APPEND_WAIT_MS / 1000.0, "stuck/errorlogs"},
        // The kernel ends what is left in a PID namespace with its first
        // process: the appender too, which the run says.
        {"the working directory, the first process of a PID namespace",
         "cd stuck && " + hang + " && FAKE_SFTP=sleep:60 unshare -pf --mount-proc \"$CUTOFFRUN\" -2 host",
         "killing sftp\nerrorlogs did not answer in time; the record is lost: process \\d+, which would append it, "
         "ends with this PID namespace\n",
         -1, APPEND_WAIT_MS / 1000.0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -rf errorlogs pids client-gone ended tmpb/* && rm -f ctl/hang").status, 0);
        hanging_file_system stuck(path("stuck"));
        ASSERT_TRUE(stuck.mounted());
        ASSERT_EQ(run("mkdir stuck/bin").status, 0);
        run_result r = run("export HANG_FLAG='" + stuck.hang_flag() + "' DEAF_FLAG='" + stuck.deaf_flag() + "'; " +
                               timed_cut_off("", "(" + c.script + ")", ""),
                           60);
        stuck.answer();
        await_no_leftovers(10);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        const double ended = since_start("ended");
        if (c.kill_wait >= 0) {
            const double gone = since_start("client-gone");
            EXPECT_GE(gone, 2.0);
            EXPECT_LT(gone, 2.0 + c.kill_wait + CUTOFF_MARGIN_S) << "the client outlived the limit too long";
        }
        EXPECT_GE(ended, 2.0);
        EXPECT_LT(ended, 2.0 + c.end_wait + CUTOFF_MARGIN_S);
        if (c.log != nullptr) {
            EXPECT_EQ(parse_incident_log(read(c.log)).size(), 1u) << read(c.log);
        } else {
            EXPECT_FALSE(exists("stuck/errorlogs")) << "a record said to be lost landed";
        }
        EXPECT_EQ(leftovers(), std::vector<pid_t>{});
    }
}

// Descriptors the caller left on a file system that stops answering, whose
// every close waits as NFS's does: no process the cut-off waits for may
// close, replace or exit holding one. Hung during the run, the client dies
// at the limit and the record is whole in errorlogs well before the mount
// answers; with only another descriptor hung, "killing sftp" is said as
// well. Hung before the run, nothing can hand its output on, and only the
// kill is asked for. Once the mount answers the run ends (its own exit
// closes what it was given), with status 1, every line it had to say
// landed, and nothing left.
TEST_F(CutOffFaults, CallerDescriptorsOnAFileSystemThatStopsAnswering) {
    const std::string why = hanging_file_system::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(run("mkdir ctl").status, 0);
    const std::string client = "FAKE_SFTP=sleep:60 FAKE_SFTP_PID=\"$T/pids\" exec \"$CUTOFFRUN\" ";
    // The flag is made by a process that holds nothing on the mount, and
    // the shell that holds the run's descriptors closes none once it is
    // there (a shell's own redirections would): it only waits, if asked,
    // with a builtin.
    const std::string hung_now = "until [ -e \"$HANG_FLAG\" ]; do :; done; ";
    constexpr double RECORD_BY_S = 6.0;  // past the limit
    struct {
        const char* name;
        double hang_at;     // seconds from the start
        std::string script;
        double kill_wait;   // seconds past the limit until the client has died
        double answer_at;   // seconds past the limit when the mount answers again
        const char* said;   // what has reached ./err by RECORD_BY_S (null: not asked)
        const char* log;    // what the log on the mount holds in the end (null: not asked)
    } cases[] = {
        {"standard output and error appended to a log on it", 0.5, "exec >> stuck/log 2>&1; " + client + "-2 host",
         1.5, 7.0, nullptr, "killing sftp\n"},
        {"the same with the trace on", 0.5, "exec >> stuck/log 2>&1; " + client + "-1002 host", 1.5, 7.0, nullptr,
         nullptr},
        {"only another descriptor on it", 0.5, "exec 7>> stuck/log 2> \"$T/err\"; " + client + "-2 host", 1.5, 7.0,
         "killing sftp\n", ""},
        {"standard output and error on it, hung before the run starts", 0.2,
         "exec >> stuck/log 2>&1; " + hung_now + client + "-2 host", 20.0 - CUTOFF_MARGIN_S, 20.0 + 1, nullptr,
         "killing sftp\nrecord command did not finish in time and was ended: date +%Y%j' '%TZ\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -rf errorlogs pids client-gone ended err said-by recorded-by && rm -f ctl/hang").status, 0);
        hanging_file_system stuck(path("stuck"));
        ASSERT_TRUE(stuck.mounted());
        const std::string look = "(sleep " + std::to_string(c.hang_at) + "; touch \"$HANG_FLAG\") > /dev/null 2>&1 & "
                                 "(sleep " + std::to_string(2.0 + RECORD_BY_S) +
                                 "; cp errorlogs recorded-by; cp err said-by; sleep " +
                                 std::to_string(c.answer_at - RECORD_BY_S) + "; rm -f \"$HANG_FLAG\") > /dev/null 2>&1 &";
        run_result r = run("export HANG_FLAG='" + stuck.hang_flag() + "'; " +
                               timed_cut_off(look, "(" + c.script + ")", "wait"),
                           60);
        stuck.answer();
        await_no_leftovers(10);
        EXPECT_EQ(r.status, 1);
        const double gone = since_start("client-gone");
        EXPECT_GE(gone, 2.0);
        EXPECT_LT(gone, 2.0 + c.kill_wait + CUTOFF_MARGIN_S) << "the client outlived the limit too long";
        if (c.answer_at < 20) {
            EXPECT_EQ(parse_incident_log(read("recorded-by")).size(), 1u)
                << "errorlogs " << RECORD_BY_S << " s past the limit: " << read("recorded-by");
        }
        EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), c.answer_at < 20 ? 1u : 0u) << read("errorlogs");
        if (c.said != nullptr) {
            EXPECT_EQ(read("said-by"), c.said);
        }
        EXPECT_GE(since_start("ended"), 2.0 + c.answer_at) << "the run ended while its streams could not have answered";
        if (c.log != nullptr) {
            // A writer left waiting on the mount lands its lines a moment
            // after it answers, maybe after the run has ended.
            const auto landed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (read("stuck/log") != c.log && std::chrono::steady_clock::now() < landed)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(read("stuck/log"), c.log);
        }
        EXPECT_EQ(leftovers(), std::vector<pid_t>{});
    }
}

// A killed client asleep in the kernel (writing to a frozen file system)
// cannot die until it wakes. One that wakes within its wait is waited for,
// however long it slept: under load a killed process may sleep for seconds
// on locks alone. One that does not is left to init, and said so; the run
// ends all the same, and the client's child (as ssh would be) is ended.
TEST_F(CutOffFaults, ClientStuckInTheKernelDoesNotHoldUpTheEnd) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts and freezes a file system";
    struct {
        const char* name;
        double thawed_at;  // seconds from the start (-1: once the run has ended)
        const char* err;   // a regular expression
    } cases[] = {
        {"waking 4.5 s past the limit", 5.5, "killing sftp\n"},
        {"not waking", -1, "killing sftp\nsftp \\(process \\d+\\) did not end when killed; it is left to init\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -f errorlogs pids helpers").status, 0);
        loop_file_system hung(path("hung"));
        ASSERT_TRUE(hung.mounted());
        ASSERT_TRUE(hung.freeze());
        const std::string thaw = c.thawed_at < 0 ? "" : "(sleep " + std::to_string(c.thawed_at) + "; fsfreeze -u hung) &";
        run_result r = run(timed_cut_off(thaw,
                                         "FAKE_SFTP=child:60,write:hung/out,sleep:60 FAKE_SFTP_PID=pids "
                                         "FAKE_SFTP_HELPER=helpers \"$CUTOFFRUN\" -1 host",
                                         "! [ -d /proc/$(cat helpers)/task ] || grep -q ' Z ' /proc/$(cat helpers)/stat "
                                         "|| echo the child outlived the run; " +
                                             std::string(c.thawed_at < 0 ? "fsfreeze -u hung" : "wait")),
                           45);
        hung.thaw();
        EXPECT_EQ(r.out, "") << "the stuck client kept its child";
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        const double ended = since_start("ended");
        if (c.thawed_at < 0) {
            EXPECT_GE(ended, 1.0);
            EXPECT_LT(ended, 1.0 + KILLED_CHILD_WAIT_MS / 1000.0 + CUTOFF_MARGIN_S);
        } else {
            EXPECT_GE(ended, c.thawed_at) << "the run ended before the client could die";
            EXPECT_LT(ended, c.thawed_at + CUTOFF_MARGIN_S);
        }
        std::vector<incident_record> records = parse_incident_log(read("errorlogs"));
        ASSERT_EQ(records.size(), 1u);
        std::vector<pid_t> client = read_pids("pids");
        ASSERT_EQ(client.size(), 1u);
        EXPECT_TRUE(records[0].lists(client[0]));
        EXPECT_GE(seconds_until_gone(client, 10), 0) << "the client did not die once the file system answered";
    }
}

// The walk's first act on the client is SIGKILL, never a stop: a supervisor
// killed as soon as the walk has acted on the client, stuck in the kernel
// (slow to stop, and to die), leaves it killed, and it dies once it wakes
// with nobody left to wait for it; neither it nor its child is ever left
// in state T.
TEST_F(CutOffFaults, SupervisorKilledInTheWalkLeavesTheClientKilledNotStopped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts and freezes a file system";
    loop_file_system hung(path("hung"));
    ASSERT_TRUE(hung.mounted());
    ASSERT_TRUE(hung.freeze());
    run_result r = run("FAKE_SFTP=child:60,write:hung/out,sleep:60 FAKE_SFTP_HELPER=helper "
                       "\"$FIXTURES/kill_supervisor_in_the_walk.sh\" 'fsfreeze -u hung' -1 host",
                       30);
    hung.thaw();
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(read("pending"), "KILL\n") << "what the walk had sent the client when its supervisor died";
    std::vector<pid_t> run_processes = read_pids("pids");
    ASSERT_EQ(run_processes.size(), 1u);
    std::vector<pid_t> helper = read_pids("helper");
    ASSERT_EQ(helper.size(), 1u);
    run_processes.push_back(helper[0]);
    for (pid_t pid : run_processes) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        EXPECT_EQ(stat.find(") T "), std::string::npos) << "left stopped: " << stat;
    }
    EXPECT_GE(seconds_until_gone({run_processes[0]}, 5), 0) << "the killed client did not die once thawed";
    for (pid_t pid : run_processes) kill(pid, SIGKILL);
    seconds_until_gone(run_processes, 5);
}

}  // namespace
