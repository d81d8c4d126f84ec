// Faults, outside signals, broken streams and a record that cannot be
// written, with the kernel's own mechanisms. The tests that switch to
// another uid need root.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "incident_log.h"
#include "output.h"
#include "process_tree.h"
#include "run_cgroup.h"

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
        // Standard error a pipe, as cron reads it: where no writer process
        // can be had, a pipe still takes the message at once.
        run_result r = run("{ FAKE_SFTP=sleep:0.3,exit:0 FAKE_SFTP_PID=" + pids + " " + as_uid(uid) + "prlimit --nproc=" +
                           std::to_string(c.nproc) + " -- \"$CUTOFFRUN\" -30 host; echo $? > status; } 2>&1 | cat >&2");
        EXPECT_EQ(read("status"), std::to_string(c.status) + "\n");
        EXPECT_EQ(r.err, c.err);
        if (!c.client_started) {
            EXPECT_FALSE(file_exists(pids)) << "a client ran";
        }
        EXPECT_EQ(live_processes_of(uid), std::vector<pid_t>{}) << "the client outlived the failed fork";
    }
}

// Room for the supervisor, the client and the timer, and no more: at the
// cut-off the timer's place is the one left. The lookup and each shell get
// it in turn, but a shell can start nothing more, and says so; the closing
// line, the shell's own, is the record. The run ends, and nothing of it is
// left. Its standard error is a pipe, which takes what is said at once
// even where no writer process could be had.
TEST_F(Faults, CutOffWithNoRoomForMoreProcesses) {
    require_root();
    uid_t uid = spare_uid();
    const std::string pids = shared_ + "/pids";
    run_result r = run("cd " + shared_ + " && { FAKE_SFTP=sleep:30 FAKE_SFTP_PID=" + pids + " " + as_uid(uid) +
                       "prlimit --nproc=3 -- \"$CUTOFFRUN\" -1 host; echo $? > status; } 2>&1 | cat >&2");
    EXPECT_EQ(read_text(shared_ + "/status"), "1\n");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("(sh: \\d+: Cannot fork\n)+killing sftp\n"))) << r.err;
    EXPECT_LT(r.seconds, 1 + CUTOFF_MARGIN_S);
    EXPECT_EQ(read_text(shared_ + "/errorlogs"), "KILLING FTP\n");
    EXPECT_EQ(live_processes_of(uid), std::vector<pid_t>{}) << "the client outlived the cut-off";
}

// kill(-1) or a group kill after a failed fork would take these along.
TEST_F(Faults, FailedForkSignalsOnlyTheClient) {
    require_root();
    for (int nproc : {2, 3}) {  // one more than above: the bystander counts
        SCOPED_TRACE(nproc);
        uid_t uid = spare_uid();
        run_result r = run(as_uid(uid) + "sleep 30 & bystander=$!; sleep 0.2; "
                           "{ FAKE_SFTP=sleep:30 " + as_uid(uid) + "prlimit --nproc=" + std::to_string(nproc) +
                           " -- \"$CUTOFFRUN\" -30 host; echo $? > status; } 2>&1 | cat >&2; status=$(cat status); "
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
    EXPECT_EQ(r.err, "killing sftp\ncannot append the record to errorlogs: Permission denied\n");
    EXPECT_LT(r.seconds, 1 + CUTOFF_MARGIN_S);
    EXPECT_FALSE(exists("errorlogs"));
    std::vector<pid_t> client = read_pids("../shared/pids");
    ASSERT_EQ(client.size(), 1u);
    EXPECT_FALSE(process_alive(client[0]));
    EXPECT_EQ(live_processes_of(uid), std::vector<pid_t>{});
}

// Shell words that preload `library` into what follows them. LD_PRELOAD is
// split at blanks, which the build's path may hold: a copy in the test's
// own folder is preloaded.
std::string preloading(const std::string& library) {
    const std::string copy = library.substr(library.rfind('/') + 1);
    return "cp " + shell_quoted(library) + " ../" + copy + " && LD_PRELOAD=\"${PWD%/*}/" + copy + "\" ";
}

// With no memory to follow sftp's processes by, the cut-off says so and
// still kills sftp: status 1, never a crash.
TEST_F(Faults, NoMemoryToFollowTheClient) {
    if (std::string(FAIL_REALLOC).empty()) GTEST_SKIP() << "a sanitizer build has an allocator of its own";
    run_result r = run(preloading(FAIL_REALLOC) + "FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -1 host");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\nsome of sftp's processes could not be followed: Cannot allocate memory\n");
    EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
    std::vector<pid_t> client = read_pids("pids");
    ASSERT_EQ(client.size(), 1u);
    EXPECT_FALSE(process_alive(client[0]));
}

// A /proc that cannot be read for a moment, for want of descriptors or
// memory, is no missing /proc: the cut-off says what it could not follow,
// reads again, and still ends the client and the helper it detached.
TEST_F(Faults, ProcUnreadableForAMomentIsStillFollowed) {
    if (std::string(FAIL_PROC_OPENS).empty()) GTEST_SKIP() << "a sanitizer build intercepts open itself";
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(error);
        run_result r = run("rm -f pids helper errorlogs && " + preloading(FAIL_PROC_OPENS) +
                           "FAKE_SFTP=daemon:60,sleep:60 FAKE_SFTP_PID=pids FAKE_SFTP_HELPER=helper FAIL_PROC_OPENS=3:" +
                           std::to_string(error) + " \"$CUTOFFRUN\" -1 host");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("killing sftp\nsome of sftp's processes could not be followed: ") +
                             std::strerror(error) + "\n");
        EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
        std::vector<pid_t> client = read_pids("pids"), helper = read_pids("helper");
        ASSERT_EQ(client.size(), 1u);
        ASSERT_EQ(helper.size(), 1u);
        EXPECT_FALSE(process_alive(client[0]));
        EXPECT_GE(seconds_until_gone(helper, 5), 0) << "the detached helper outlived the run";
        kill(helper[0], SIGKILL);
    }
}

// A read that fails is no end and no answer: a record command's output
// that cannot be read is said, and the rest of the record still lands; an
// append whose answer cannot be read is said to be unknown, not failed
// (the record did land).
TEST_F(Faults, ReadsThatFailAreSaid) {
    if (std::string(FAIL_READS).empty()) GTEST_SKIP() << "a sanitizer build intercepts read itself";
    struct {
        const char* plan;
        const char* err;
        bool stamped;  // the record has its time stamp
    } cases[] = {
        {"FAIL_LARGE_READ=5",
         "killing sftp\ncannot read what record command printed: date +%Y%j' '%TZ: Input/output error\n", false},
        {"FAIL_INT_RECV=104:1",
         "killing sftp\ncannot tell whether the record was appended to errorlogs: Connection reset by peer\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        run_result r = run("rm -f errorlogs pids && " + preloading(FAIL_READS) + c.plan +
                           " FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -1 host");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        const std::vector<std::string> lines = split_lines(read("errorlogs"));
        ASSERT_FALSE(lines.empty()) << "no record landed";
        EXPECT_EQ(lines.back(), "KILLING FTP");
        EXPECT_EQ(is_incident_stamp(lines.front()), c.stamped) << read("errorlogs");
        const pid_t listed = lines.size() > 1 ? listed_pid(lines[c.stamped ? 1 : 0]) : 0;
        EXPECT_GT(listed, 0) << "the listing is missing: " << read("errorlogs");
        std::vector<pid_t> client = read_pids("pids");
        ASSERT_EQ(client.size(), 1u);
        EXPECT_FALSE(process_alive(client[0]));
    }
}

// A descendant of sftp that changed its credentials (here to root, from
// the run's uid) cannot be killed: the cut-off says so, naming it, and
// still ends the rest.
TEST_F(Faults, RefusedKillIsSaid) {
    require_root();
    const uid_t uid = spare_uid();
    // Made set-user-ID root in root's own folder: in the shared one, another
    // user could swap the file before chown and chmod reach it.
    const std::string helper = stub_dir_ + "/become_root";
    ASSERT_EQ(run("cp " + shell_quoted(BECOME_ROOT) + " " + shell_quoted(helper) + " && chown 0:0 " +
                  shell_quoted(helper) + " && chmod 4755 " + shell_quoted(helper))
                  .status,
              0);
    if (run(as_uid(uid) + shell_quoted(helper) + " probe").out != "root\n")
        GTEST_SKIP() << "set-user-ID programs do not run here (a nosuid mount)";
    run_result r = run("cd ../shared && FAKE_SFTP=spawn:" + helper + ",sleep:60 FAKE_SFTP_PID=pids FAKE_SFTP_HELPER=helper " +
                       as_uid(uid) + "\"$CUTOFFRUN\" -1 host > /dev/null");
    std::vector<pid_t> client = read_pids("../shared/pids"), descendant = read_pids("../shared/helper");
    ASSERT_EQ(descendant.size(), 1u);
    EXPECT_TRUE(process_alive(descendant[0])) << "the descendant was killed after all";
    kill(descendant[0], SIGKILL);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\nprocess " + std::to_string(descendant[0]) +
                         " of sftp's could not be killed: Operation not permitted\n");
    ASSERT_EQ(client.size(), 1u);
    EXPECT_FALSE(process_alive(client[0]));
    EXPECT_GE(seconds_until_gone(descendant, 5), 0);
}

// Starts the program in the background with a sleeping client and runs
// `act` once the client and the timer run: $sup is the supervisor, $client
// the client, $timer the timer (forked after the client, which may have
// noted its pid first).
std::string with_running_client(int limit, const std::string& act) {
    return "FAKE_SFTP=sleep:30 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -" + std::to_string(limit) +
           " host & sup=$!; await 'the client to start' 10 '[ -s pids ]'; client=$(cat pids); "
           "await 'the timer to start' 10 'timer=$(pgrep -P $sup -x cutoffrun)'; " + act + "; wait $sup";
}

// Whether a run here gets a cgroup of its own (root, or one delegated).
bool run_cgroup_possible() {
    const run_cgroup probe = make_run_cgroup();
    remove_run_cgroup(probe, deadline::in_ms(0));
    return probe.dir >= 0;
}

// Sandboxes that refuse calls the run can do without. An older kernel
// answers ENOSYS, some container profiles EPERM, and a systemd
// SystemCallFilter= list without a call kills whoever makes it: a cut-off
// still ends the client, its child and what it detached, and says no more
// than it must. Where prctl is refused there is no subreaper: what the
// client detached is out of reach of the walk, and the run says so; a
// cgroup of the run's own reaches it all the same.
TEST_F(Faults, SandboxesThatRefuseCalls) {
    if (std::string(WITH_SECCOMP).empty()) GTEST_SKIP() << "with_seccomp was not built (libseccomp-dev missing)";
    const std::string not_adopted = "sftp's detached processes cannot be followed here (Operation not permitted): "
                                    "its tree was ended as far as /proc shows it\n";
    struct {
        const char* name;
        const char* filter;
        std::string err;
        bool detached_ends;
        bool run_cgroup = false;  // else none is to be had
    } cases[] = {
        {"no pidfd, no close_range (an older kernel)", "-n pidfd_open -n pidfd_send_signal -n close_range",
         "killing sftp\n", true},
        {"pidfd and close_range refused", "-e pidfd_open -e pidfd_send_signal -e close_range", "killing sftp\n", true},
        {"pidfd calls kill the caller", "-k pidfd_open -k pidfd_send_signal", "killing sftp\n", true},
        {"prctl refused", "-e prctl", "killing sftp\n" + not_adopted, false},
        {"pidfd calls kill the caller, in a cgroup of the run's", "-k pidfd_open -k pidfd_send_signal",
         "killing sftp\n", true, true},
        {"prctl refused, in a cgroup of the run's", "-e prctl", "killing sftp\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -f errorlogs pids helpers").status, 0);
        if (c.run_cgroup && !run_cgroup_possible()) continue;
        const std::string command = "FAKE_SFTP=child:60,daemon:60,sleep:60 FAKE_SFTP_PID=pids FAKE_SFTP_HELPER=helpers " +
                                    shell_quoted(WITH_SECCOMP) + " " + c.filter + " \"$CUTOFFRUN\" -1 host";
        run_result r = run(c.run_cgroup ? command : without_run_cgroup(command));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
        std::vector<pid_t> client = read_pids("pids"), helpers = read_pids("helpers");
        ASSERT_EQ(client.size(), 1u);
        ASSERT_EQ(helpers.size(), 2u);  // the child, then the detached one
        EXPECT_FALSE(process_alive(client[0]));
        EXPECT_FALSE(process_alive(helpers[0])) << "the client's child outlived the cut-off";
        if (c.detached_ends) {
            EXPECT_FALSE(process_alive(helpers[1])) << "the detached helper outlived the cut-off";
        } else {
            kill(helpers[1], SIGKILL);
            EXPECT_GE(seconds_until_gone({helpers[1]}, 5), 0);
        }
    }
}

// A tree that forks back as it is ended (12 deep, each node forking anew
// once the node 12 above it has died, each slow to die): nothing of it is
// alive once the run has ended, round after round, with a cgroup of the
// run's own and with the walk alone.
TEST_F(Faults, ReforkingTreeEndsWithTheRun) {
    ASSERT_EQ(mkdir(path("chain").c_str(), 0755), 0);
    {
        FILE* script = std::fopen(path("chain/sftp").c_str(), "w");
        ASSERT_NE(script, nullptr);
        std::fprintf(script, "#!/bin/sh\nexec %s 12 4000 > /dev/null\n", shell_quoted(REFORKING_CHAIN).c_str());
        std::fclose(script);
        ASSERT_EQ(chmod(path("chain/sftp").c_str(), 0755), 0);
    }
    for (bool cgroup : {true, false}) {
        if (cgroup && !run_cgroup_possible()) continue;
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(cgroup ? "in a cgroup of the run's" : "the walk alone") + ", round " +
                         std::to_string(round));
            const std::string command = "rm -f errorlogs && PATH=\"$PWD/chain:$PATH\" \"$CUTOFFRUN\" -1 host";
            run_result r = run(cgroup ? command : without_run_cgroup(command));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "killing sftp\n");
            EXPECT_EQ(leftovers(), std::vector<pid_t>{});
            // What is left forks on as it is killed.
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 !leftovers().empty() && std::chrono::steady_clock::now() < until;)
                for (pid_t pid : leftovers()) kill(pid, SIGKILL);
        }
    }
}

// Killed outright (SIGKILL, which nothing catches), a run with a cgroup of
// its own still ends whole: the timer, or at a cut-off the process taking
// the record, ends the cgroup and removes it. The client, its child and the
// helper it detached die, and nothing of the run is left in the cgroup tree.
TEST_F(Faults, RunKilledOutrightEndsWhole) {
    if (!run_cgroup_possible()) GTEST_SKIP() << "no cgroup of the run's own here (not root, no delegated cgroup)";
    struct {
        const char* name;
        const char* run;
        const char* kill_after;  // seconds from the client's start
    } cases[] = {
        {"while it waits", "\"$CUTOFFRUN\" -30 host", "0.5"},
        {"as the record is taken", "PATH=$FIXTURES/ps_that_takes_a_second:$PATH \"$CUTOFFRUN\" -1 host", "1.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run(std::string("rm -f pids helpers during; FAKE_SFTP=child:60,daemon:60,sleep:60 FAKE_SFTP_PID=pids "
                                       "FAKE_SFTP_HELPER=helpers ") + c.run +
                           " & sup=$!; await 'the client to start' 10 '[ -s pids ]'; "
                           "sed -n 's/^0:://p' /proc/$(cat pids)/cgroup > during; sleep " + c.kill_after +
                           "; kill -KILL $sup; wait $sup");
        EXPECT_EQ(r.status, 128 + SIGKILL);
        std::string during = read("during");
        if (!during.empty() && during.back() == '\n') during.pop_back();
        EXPECT_NE(during.find("/cutoffrun."), std::string::npos) << "sftp ran in " << during;
        std::vector<pid_t> client = read_pids("pids"), helpers = read_pids("helpers");
        ASSERT_EQ(client.size(), 1u);
        ASSERT_EQ(helpers.size(), 2u);  // the child, then the detached one
        helpers.push_back(client[0]);
        EXPECT_GE(seconds_until_gone(helpers, 5), 0) << "the client or a helper outlived the run";
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            const std::string dir = mount + during;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (access(dir.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " outlived the run";
        }
        for (pid_t pid : helpers) kill(pid, SIGKILL);
    }
}

// Before the client exists nothing can be cut off: the help text, the
// command line's errors and a client that cannot be created are written
// as any program writes them, with no process of their own, so they reach
// a regular file (cron's `>> log 2>&1`) where no process can be had.
TEST_F(Faults, WithoutAClientLinesAreWrittenDirectly) {
    if (std::string(WITH_SECCOMP).empty()) GTEST_SKIP() << "with_seccomp was not built (libseccomp-dev missing)";
    struct {
        const char* args;
        const char* out;
        const char* err;
    } cases[] = {
        {"", "usage: cutoffrun [ -seconds ] [sftpargs]\n", ""},
        {"-0 host", "", "invalid switch: -0\n"},
        {"a b c d e", "", "too many args, maximum is 4\n"},
        {"-5 host", "", "Unable to create child process 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A sanitized build's leak check forks at the exit, which the filter refuses.
        run_result r = run("ASAN_OPTIONS=detect_leaks=0 " + shell_quoted(WITH_SECCOMP) +
                           " -e clone -e clone3 -e fork -e vfork \"$CUTOFFRUN\" " + c.args + " > out 2> err; echo $?");
        EXPECT_EQ(r.out, "1\n");
        EXPECT_EQ(read("out").substr(0, std::strlen(c.out)), c.out);
        EXPECT_EQ(read("err"), c.err);
    }
}

// A descriptor limit all but used up by the standard streams: sftp is
// still started and cut off at the limit, and "killing sftp" still reaches
// standard error, a file; what needs descriptors that are not there (the
// record's pipes) is said to be lost.
TEST_F(Faults, DescriptorLimitAllButUsedUp) {
    for (int limit : {4, 5}) {
        SCOPED_TRACE("a hard limit of " + std::to_string(limit));
        ASSERT_EQ(run("rm -f errorlogs pids err").status, 0);
        run_result r = run("FAKE_SFTP=sleep:30 FAKE_SFTP_PID=pids prlimit --nofile=" + std::to_string(limit) + ":" +
                           std::to_string(limit) + " \"$CUTOFFRUN\" -1 host 2> err < /dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(r.seconds, 1 + CUTOFF_MARGIN_S);
        EXPECT_EQ(read("err").rfind("killing sftp\ncannot run record command: ", 0), 0u) << read("err");
        std::vector<pid_t> client = read_pids("pids");
        ASSERT_EQ(client.size(), 1u) << "sftp was never started";
        EXPECT_FALSE(process_alive(client[0]));
    }
}

// No shell that can run (one covered by /dev/null, as a locked-down image
// might leave it): the record cannot be taken, and each command says so.
TEST_F(Faults, ShellThatCannotRunIsSaid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace of its own";
    run_result r = run("FAKE_SFTP=sleep:30 unshare -m --propagation private sh -c "
                       "'mount --bind /dev/null /bin/sh && exec \"$CUTOFFRUN\" -1 host'");
    EXPECT_EQ(r.status, 1);
    std::string said = "killing sftp\n";
    for (const char* command : INCIDENT_COMMANDS)
        said += std::string("cannot run record command: ") + command + ": Permission denied\n";
    EXPECT_EQ(r.err, said);
    EXPECT_FALSE(exists("errorlogs"));
}

// A client that ends just after the limit, while a record command hangs:
// ending that command must not collect the client behind the cut-off's
// back, or what the client left would be out of the cut-off's sight.
TEST_F(Faults, ClientThatEndsWhileARecordCommandHangs) {
    run_result r = run("PATH=$FIXTURES/ps_that_never_returns:$PATH STUCK_PID=$PWD/stuck-pid FAKE_SFTP=child:300,sleep:2.5 "
                       "FAKE_SFTP_HELPER=helpers \"$CUTOFFRUN\" -2 host", 45);
    EXPECT_FALSE(r.timed_out) << "what the client left held up the run's end";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\nrecord command did not finish in time and was ended: ps | grep sftp\n");
    std::vector<pid_t> helpers = read_pids("helpers");
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_FALSE(process_alive(helpers[0])) << "the client's child outlived the cut-off";
}

// The run ends by the signal that ended the client, so the shell says what
// it says for a bare sftp, and nothing else is said.
TEST_F(Faults, ClientSignalledFromOutside) {
    struct {
        const char* sig;
        int status;
        const char* shell_says;
    } cases[] = {{"TERM", 143, "Terminated\n"}, {"KILL", 137, "Killed\n"}, {"HUP", 129, "Hangup\n"}};
    for (auto [sig, status, shell_says] : cases) {
        SCOPED_TRACE(sig);
        std::remove(path("pids").c_str());
        run_result r = run(with_running_client(30, std::string("kill -") + sig + " $client"));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.err, shell_says);
        EXPECT_LT(r.seconds, 10);
    }
    EXPECT_FALSE(exists("errorlogs"));
}

// A timer ended by another process ends the limit: the cut-off follows.
// SIGUSR2, which tells the timer of the supervisor's death where the run
// has a cgroup, does so only when the supervisor has died: from anyone
// else it does what it would do to any process.
TEST_F(Faults, TimerKilledEarlyCountsAsTimeout) {
    for (const char* sig : {"KILL", "USR2"}) {
        SCOPED_TRACE(sig);
        run("rm -f errorlogs pids");
        run_result r = run(with_running_client(30, std::string("kill -") + sig + " $timer"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "killing sftp\n");
        EXPECT_LT(r.seconds, 10);
        EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
        EXPECT_FALSE(process_alive(read_pids("pids")[0]));
    }
}

// A timer that cannot end at the limit (stopped here; stuck closing a
// descriptor on a file system that does not answer, in the field) defers
// nothing: the limit is the supervisor's own too.
TEST_F(Faults, StoppedTimerDefersNothing) {
    run_result r = run(with_running_client(
        1, "kill -STOP $timer; await 'the timer to stop' 10 'grep -q \"^State:.*T\" /proc/$timer/status'"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\n");
    EXPECT_LT(r.seconds, 1 + CUTOFF_MARGIN_S);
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

// Fills the pipe behind descriptor N through a non-blocking description
// of its own, as a client that wrote a lot to a reader that stopped would.
std::string fill_pipe(int fd) {
    return "dd if=/dev/zero bs=4096 count=64 oflag=nonblock 3>&" + std::to_string(fd) + " of=/dev/fd/3 2>/dev/null";
}

// Closed, broken or full standard streams: nothing hangs, the status still
// tells what happened, and the client never outlives its limit.
TEST_F(Faults, ClosedBrokenAndFullStandardStreams) {
    const double broken = 0.3 + 1 + CUTOFF_MARGIN_S;
    // One line waited for, by a writer that waits its turn for a CPU as
    // well as the cut-off's processes do.
    const double full = 1 + OUTPUT_WAIT_MS / 1000.0 + 2 * CUTOFF_MARGIN_S;
    // A reader that never reads, and ends once the run has.
    const std::string stalled_reader = " | await 'the run to end' 12 '[ -e released ]'";
    struct {
        const char* name;
        std::string script;
        const char* status;  // as the script records it in ./status
        bool timeout;
        double seconds;      // the most the whole script may take
    } cases[] = {
        {"stdout closed, trace on", "FAKE_SFTP=exit:3 \"$CUTOFFRUN\" -1030 host >&-; echo $? > status", "3", false,
         broken},
        {"stdout and stderr closed, timeout",
         "FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1001 host >&- 2>&-; echo $? > status", "1", true, broken},
        {"stdin closed, trace on", "FAKE_SFTP=exit:4 \"$CUTOFFRUN\" -1030 host <&- > out; echo $? > status", "4",
         false, broken},
        {"stdout a broken pipe, trace on, timeout",
         "(sleep 0.3; FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1001 host; echo $? > status) | true", "1", true, broken},
        {"stderr a broken pipe at the timeout",
         "(sleep 0.3; FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1 host 2>&1; echo $? > status) | true", "1", true, broken},
        {"stderr a full pipe that nobody reads",
         "{ " + fill_pipe(2) + "; FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1 host; echo $? > status; touch released; } 2>&1" +
             stalled_reader,
         "1", true, full},
        {"stdout a full pipe that nobody reads, trace on",
         "{ " + fill_pipe(1) + "; FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1001 host; echo $? > status; touch released; }" +
             stalled_reader,
         "1", true, full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("rm -f status pids errorlogs released");
        run_result r = run("export FAKE_SFTP_PID=pids; " + c.script, 15);
        EXPECT_EQ(read("status"), std::string(c.status) + "\n");
        EXPECT_LT(r.seconds, c.seconds);
        std::vector<pid_t> client = read_pids("pids");
        ASSERT_EQ(client.size(), 1u);
        EXPECT_FALSE(process_alive(client[0])) << "the client outlived the run";
        EXPECT_EQ(exists("errorlogs"), c.timeout);
    }
}

// What sftp inherits: only the caller's descriptors, the caller's SIGPIPE,
// SIGINT, SIGQUIT and SIGXFSZ dispositions and the default SIGCHLD one.
TEST_F(Faults, ClientInheritsOnlyWhatTheCallerGave) {
    run_result r = run(
        "export FAKE_SFTP_REPORT=report; "
        "\"$CUTOFFRUN\" -30 host; \"$CUTOFFRUN\" -1030 host > out; "
        "env --ignore-signal=PIPE --ignore-signal=CHLD \"$CUTOFFRUN\" -1030 host > out; "
        "env --ignore-signal=INT --ignore-signal=QUIT --ignore-signal=XFSZ \"$CUTOFFRUN\" -30 host");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(read("report")),
              (std::vector<std::string>{
                  "fds=0,1,2 sigpipe=default sigchld=default sigint=default sigquit=default sigxfsz=default",
                  "fds=0,1,2 sigpipe=default sigchld=default sigint=default sigquit=default sigxfsz=default",
                  "fds=0,1,2 sigpipe=ignored sigchld=default sigint=default sigquit=default sigxfsz=default",
                  "fds=0,1,2 sigpipe=default sigchld=default sigint=ignored sigquit=ignored sigxfsz=ignored",
              }));
}

}  // namespace
