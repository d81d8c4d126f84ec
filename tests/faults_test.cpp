// Faults, outside signals, broken streams and a record that cannot be
// written, with the kernel's own mechanisms. The tests that switch to
// another uid need root.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e_support.h"
#include "incident_log.h"

namespace {

std::string run_for_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
    return out;
}

// A uid that owns no process and is not in the passwd file. Derived from
// this test process's pid so that tests running side by side do not meet.
uid_t spare_uid() {
    static int taken = 0;
    const std::string passwd = read_text("/etc/passwd");
    for (;;) {
        uid_t uid = static_cast<uid_t>(61000 + (getpid() % 800) * 5 + taken++ % 5);
        const std::string field = ':' + std::to_string(uid) + ':';
        if (passwd.find(field) != std::string::npos) continue;
        if (run_for_output("pgrep -u " + std::to_string(uid)).empty()) return uid;
    }
}

class Faults : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        // Let other uids into the folder; work() itself stays root's.
        chmod(root_.c_str(), 0755);
        shared_ = root_ + "/shared";
        mkdir(shared_.c_str(), 0777);
        chmod(shared_.c_str(), 0777);
    }

    // For the tests that switch uid: skipped without root, and run with
    // copies of the program and the stand-in that the spare uid can reach.
    void require_root() {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: switches to a spare uid";
        use_world_readable_copies();
    }

    // The shell words that run the rest of a command line as `uid`. In a
    // sanitizer build the leak checker cannot run there: it needs a thread
    // of its own (refused under the process limit) and ptrace (refused
    // after the uid switch).
    static std::string as_uid(uid_t uid) {
        std::string u = std::to_string(uid);
        return "ASAN_OPTIONS=detect_leaks=0 setpriv --reuid=" + u + " --regid=" + u + " --clear-groups ";
    }

    // Live processes of a uid, once `grace` seconds have passed without any.
    static std::vector<pid_t> live_processes_of(uid_t uid, double grace = 2) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<pid_t> live;
            for (const std::string& line : split_lines(run_for_output("pgrep -u " + std::to_string(uid))))
                if (process_alive(std::atoi(line.c_str()))) live.push_back(std::atoi(line.c_str()));
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (live.empty() || elapsed > grace) return live;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string shared_;  // writable by every uid
};

// RLIMIT_NPROC counts every process of the uid: the program itself is one,
// so a limit of 1 fails the first fork, 2 the second, 3 lets both through.
TEST_F(Faults, ProcessCreationFails) {
    require_root();
    struct {
        int nproc;
        int status;
        const char* err;
        bool client_started;
    } cases[] = {
        {1, 1, "Unable to create child process 1\n", false},
        {2, 1, "Unable to create child process 2\n", true},
        {3, 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nproc);
        uid_t uid = spare_uid();
        std::string pids = shared_ + "/pids-" + std::to_string(c.nproc);
        run_result r = run("FAKE_SFTP=sleep:0.3,exit:0 FAKE_SFTP_PID=" + pids + " " + as_uid(uid) +
                           "prlimit --nproc=" + std::to_string(c.nproc) + " -- \"$CUTOFFRUN\" -30 host");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (!c.client_started) {
            EXPECT_FALSE(file_exists(pids)) << "a client ran";
        }
        EXPECT_EQ(live_processes_of(uid), std::vector<pid_t>{}) << "the client outlived the failed fork";
    }
}

// kill(-1) or a group kill after a failed fork would take these along.
TEST_F(Faults, FailedForkSignalsOnlyTheClient) {
    require_root();
    for (int nproc : {2, 3}) {  // one more than above: the bystander counts
        SCOPED_TRACE(nproc);
        uid_t uid = spare_uid();
        run_result r = run(as_uid(uid) + "sleep 30 & bystander=$!; sleep 0.2; "
                           "FAKE_SFTP=sleep:30 " + as_uid(uid) + "prlimit --nproc=" + std::to_string(nproc) +
                           " -- \"$CUTOFFRUN\" -30 host; status=$?; "
                           "kill -0 $bystander && echo alive; kill $bystander; exit $status");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Unable to create child process " + std::to_string(nproc - 1) + "\n");
        EXPECT_EQ(r.out, "alive\n");
        EXPECT_EQ(live_processes_of(uid), std::vector<pid_t>{});
    }
}

TEST_F(Faults, TimeoutInADirectoryTheUserCannotWrite) {
    require_root();
    uid_t uid = spare_uid();
    std::string pids = shared_ + "/pids";
    run_result r = run("FAKE_SFTP=sleep:30 FAKE_SFTP_PID=" + pids + " " + as_uid(uid) + "\"$CUTOFFRUN\" -1 host");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot append the record to errorlogs: Permission denied\nkilling sftp\n");
    EXPECT_LT(r.seconds, 1 + CUTOFF_MARGIN_S);
    EXPECT_FALSE(exists("errorlogs"));
    std::vector<pid_t> client = read_pids("../shared/pids");
    ASSERT_EQ(client.size(), 1u);
    EXPECT_FALSE(process_alive(client[0]));
    EXPECT_EQ(live_processes_of(uid), std::vector<pid_t>{});
}

// Whatever errorlogs is, or whatever a record command does, the kill
// follows the limit by a bounded time and what went wrong is said.
TEST_F(Faults, RecordThatCannotBeWrittenDoesNotHoldUpTheKill) {
    // A ps that never returns, first on PATH for the record's shell only.
    ASSERT_EQ(run("mkdir stuck && printf '#!/bin/sh\\necho $$ > \"$STUCK_PID\"\\nexec sleep 1000\\n' > stuck/ps && "
                  "chmod +x stuck/ps").status, 0);
    struct {
        const char* name;
        const char* setup;
        const char* err;
        double wait;   // seconds the record is expected to wait past the limit
        bool record;   // whether errorlogs ends up holding a record
    } cases[] = {
        {"a FIFO nobody reads", "mkfifo errorlogs",
         "cannot append the record to errorlogs: it is a FIFO that nobody reads\nkilling sftp\n", 0, false},
        {"a directory", "mkdir errorlogs", "cannot append the record to errorlogs: Is a directory\nkilling sftp\n", 0,
         false},
        {"locked by another process for 60 s", "flock errorlogs sleep 60 & echo $! > locker; sleep 0.2", "killing sftp\n",
         0, true},
        {"a record command that never returns", "PATH=$PWD/stuck:$PATH",
         "record command did not finish in time and was ended: ps | grep sftp >> errorlogs\nkilling sftp\n",
         (RECORD_TIME_LIMIT_MS - RECORD_COMMAND_RESERVE_MS) / 1000.0,  // the listing's deadline
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -rf errorlogs pids stuck-pid locker").status, 0);
        run_result r = run(std::string(c.setup) + "; export STUCK_PID=$PWD/stuck-pid; "
                           "start=$(date +%s%N); FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -1 host; "
                           "status=$?; echo $(( ($(date +%s%N) - start) / 1000000 )) > took; "
                           "if [ -f locker ]; then pkill -P $(cat locker); wait; fi; exit $status",
                           45);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        double took = std::atoi(read("took").c_str()) / 1000.0;
        EXPECT_GE(took, 1.0);
        EXPECT_LT(took, 1.0 + c.wait + CUTOFF_MARGIN_S);
        EXPECT_LE(took, 31.0);
        std::vector<pid_t> client = read_pids("pids");
        ASSERT_EQ(client.size(), 1u);
        EXPECT_FALSE(process_alive(client[0])) << "the client outlived the run";
        if (c.record) {
            EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
        }
        if (exists("stuck-pid")) {
            EXPECT_FALSE(process_alive(read_pids("stuck-pid")[0])) << "the stuck ps was left running";
        }
    }
}

// Starts the program in the background with a sleeping client and runs
// `act` once the client runs: $sup is the supervisor, $client the client.
std::string with_running_client(int limit, const std::string& act) {
    return "FAKE_SFTP=sleep:30 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -" + std::to_string(limit) +
           " host & sup=$!; while [ ! -s pids ]; do sleep 0.01; done; client=$(cat pids); " + act +
           "; wait $sup";
}

TEST_F(Faults, ClientSignalledFromOutside) {
    for (auto [sig, status] : {std::pair{"TERM", 143}, {"KILL", 137}, {"HUP", 129}}) {
        SCOPED_TRACE(sig);
        std::remove(path("pids").c_str());
        run_result r = run(with_running_client(30, std::string("kill -") + sig + " $client"));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.err, "");
        EXPECT_LT(r.seconds, 10);
    }
    EXPECT_FALSE(exists("errorlogs"));
}

TEST_F(Faults, TimerKilledEarlyCountsAsTimeout) {
    run_result r = run(with_running_client(30, "kill -KILL $(pgrep -P $sup -x cutoffrun)"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\n");
    EXPECT_LT(r.seconds, 10);
    EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
    EXPECT_FALSE(process_alive(read_pids("pids")[0]));
}

TEST_F(Faults, StoppedClientIsStillKilledAtTheLimit) {
    run_result r = run(with_running_client(1, "kill -STOP $client"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\n");
    EXPECT_LT(r.seconds, 1 + CUTOFF_MARGIN_S);
    EXPECT_FALSE(process_alive(read_pids("pids")[0]));
}

// Closed or broken standard streams: nothing hangs, the status still tells
// what happened, and the client never outlives its limit.
TEST_F(Faults, ClosedAndBrokenStandardStreams) {
    struct {
        const char* name;
        const char* script;
        const char* status;  // as the script records it in ./status
        bool timeout;
    } cases[] = {
        {"stdout closed, trace on", "FAKE_SFTP=exit:3 \"$CUTOFFRUN\" -1030 host >&-; echo $? > status", "3", false},
        {"stdout and stderr closed, timeout",
         "FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1001 host >&- 2>&-; echo $? > status", "1", true},
        {"stdin closed, trace on", "FAKE_SFTP=exit:4 \"$CUTOFFRUN\" -1030 host <&- > out; echo $? > status", "4",
         false},
        {"stdout a broken pipe, trace on, timeout",
         "(sleep 0.3; FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1001 host; echo $? > status) | true", "1", true},
        {"stderr a broken pipe at the timeout",
         "(sleep 0.3; FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1 host 2>&1; echo $? > status) | true", "1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("rm -f status pids errorlogs");
        run_result r = run(std::string("export FAKE_SFTP_PID=pids; ") + c.script, 15);
        EXPECT_EQ(read("status"), std::string(c.status) + "\n");
        EXPECT_LT(r.seconds, 0.3 + 1 + CUTOFF_MARGIN_S);
        std::vector<pid_t> client = read_pids("pids");
        ASSERT_EQ(client.size(), 1u);
        EXPECT_FALSE(process_alive(client[0])) << "the client outlived the run";
        EXPECT_EQ(exists("errorlogs"), c.timeout);
    }
}

// What sftp inherits: only the caller's descriptors, the caller's SIGPIPE,
// SIGINT and SIGQUIT dispositions and the default SIGCHLD one.
TEST_F(Faults, ClientInheritsOnlyWhatTheCallerGave) {
    run_result r = run(
        "export FAKE_SFTP_REPORT=report; "
        "\"$CUTOFFRUN\" -30 host; \"$CUTOFFRUN\" -1030 host > out; "
        "env --ignore-signal=PIPE --ignore-signal=CHLD \"$CUTOFFRUN\" -1030 host > out; "
        "env --ignore-signal=INT --ignore-signal=QUIT \"$CUTOFFRUN\" -30 host");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(read("report")),
              (std::vector<std::string>{
                  "fds=0,1,2 sigpipe=default sigchld=default sigint=default sigquit=default",
                  "fds=0,1,2 sigpipe=default sigchld=default sigint=default sigquit=default",
                  "fds=0,1,2 sigpipe=ignored sigchld=default sigint=default sigquit=default",
                  "fds=0,1,2 sigpipe=default sigchld=default sigint=ignored sigquit=ignored",
              }));
}

}  // namespace
