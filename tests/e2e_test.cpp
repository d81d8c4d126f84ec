// The built program, run by /bin/sh with the stand-in sftp first on PATH.
#include <signal.h>
#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "proc_files.h"
#include "incident_log.h"

namespace {

using ::testing::Test;

const std::vector<std::string> HELP_TEXT_AFTER_VERSION = {
    "This program executes the sftp command and then",
    "kills it if it does not complete within a time limit.",
    "By default the time limit is 600 seconds.",
    "If the first argument is a minus and a number,",
    "the time limit is set to that number of seconds.",
    "All other arguments are passed on to sftp.",
};

class Cutoffrun : public E2ETest {};

TEST_F(Cutoffrun, NoArgumentsPrintsHelpAndStartsNothing) {
    run_result r = run("FAKE_SFTP_PID=pids \"$CUTOFFRUN\"");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "usage: cutoffrun [ -seconds ] [sftpargs]");
    EXPECT_EQ(lines[1].rfind("Version 1.1", 0), 0u) << lines[1];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), HELP_TEXT_AFTER_VERSION);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_FALSE(exists("pids")) << "a client was started";
}

struct command_line_case {
    const char* args;  // shell words after the program name
    int status;
    const char* err;
    std::vector<std::string> client_argv;  // empty: no client may start
};

const command_line_case COMMAND_LINES[] = {
    {"-30 host", 0, "", {"sftp", "host"}},
    {"-30", 0, "", {"sftp"}},
    {"host", 0, "", {"sftp", "host"}},
    {"-v host", 0, "", {"sftp", "-v", "host"}},
    {"- host", 0, "", {"sftp", "-", "host"}},
    {"-x5 --5", 0, "", {"sftp", "-x5", "--5"}},
    {"-12abc host", 0, "", {"sftp", "host"}},
    {"host -30", 0, "", {"sftp", "host", "-30"}},
    {"-1000 host", 0, "", {"sftp", "host"}},
    {"-600 -4 -oConnectTimeout=5 'b c' ''", 0, "", {"sftp", "-4", "-oConnectTimeout=5", "b c", ""}},
    {"a b c d", 0, "", {"sftp", "a", "b", "c", "d"}},
    {"a b c d e", 1, "too many args, maximum is 4\n", {}},
    {"-9 a b c d e", 1, "too many args, maximum is 4\n", {}},
    {"-0", 1, "invalid switch: -0\n", {}},
    {"-000 host", 1, "invalid switch: -000\n", {}},
    {"-0x host", 1, "invalid switch: -0x\n", {}},
    {"-0 a b c d e", 1, "invalid switch: -0\n", {}},
    {"-2147483648 host", 1, "invalid switch: -2147483648\n", {}},
    {"-99999999999999999999 host", 1, "invalid switch: -99999999999999999999\n", {}},
};

TEST_F(Cutoffrun, CommandLinesAcceptedAndRejected) {
    for (const command_line_case& c : COMMAND_LINES) {
        SCOPED_TRACE(c.args);
        std::remove(path("argv").c_str());
        run_result r = run(std::string("FAKE_SFTP_ARGV=argv \"$CUTOFFRUN\" ") + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        if (c.client_argv.empty())
            EXPECT_FALSE(exists("argv")) << "a client was started";
        else
            EXPECT_EQ(split_nul(read("argv")), c.client_argv);
    }
    EXPECT_FALSE(exists("errorlogs"));
}

TEST_F(Cutoffrun, LongArgumentsReachTheClientWhole) {
    run_result r = run(
        "long=$(head -c 100000 /dev/zero | tr '\\0' x); "
        "FAKE_SFTP_ARGV=argv \"$CUTOFFRUN\" -30 \"$long\" \"-o$long\"");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string x(100000, 'x');
    EXPECT_EQ(split_nul(read("argv")), (std::vector<std::string>{"sftp", x, "-o" + x}));
}

// Each trace line once, whatever standard output is; the settings first and
// the final line last. Repeated, since the children race the supervisor.
TEST_F(Cutoffrun, TraceLinesAppearOnceInFileAndPipe) {
    for (const char* sink : {"> out", "| cat > out"}) {
        SCOPED_TRACE(sink);
        for (int round = 0; round < 25; ++round) {
            run_result r = run(std::string("FAKE_SFTP=exit:5 \"$CUTOFFRUN\" -1030 a 'b c' ") + sink);
            ASSERT_EQ(r.err, "");
            std::vector<std::string> lines = split_lines(read("out"));
            ASSERT_EQ(lines.size(), 7u) << read("out");
            EXPECT_EQ(lines[0], "[a]");
            EXPECT_EQ(lines[1], "[b c]");
            EXPECT_EQ(lines[2], "time limit is 30 seconds");
            std::vector<std::string> middle(lines.begin() + 3, lines.begin() + 6);
            std::sort(middle.begin(), middle.end());
            EXPECT_EQ(middle, (std::vector<std::string>{"this is child 1 (sftp)", "this is child 2 (sleep)",
                                                        "this is parent"}));
            EXPECT_EQ(lines[6], "done, exit value is 5");
        }
    }
}

TEST_F(Cutoffrun, TraceWithoutClientArgumentsAndOnTimeout) {
    run_result r = run("FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1001 > out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\n");
    std::vector<std::string> lines = split_lines(read("out"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "no args for sftp");
    EXPECT_EQ(lines[1], "time limit is 1 seconds");
    EXPECT_EQ(lines[5], "done, exit value is 1");
}

// The program ends by the client's signal, as a bare sftp would, and says
// nothing: its caller (perl here) tells what it died of, and whether it
// dumped core. It never does, though the caller allows core files of any
// size and SIGSEGV and SIGQUIT would leave one (the stand-in leaves none).
TEST_F(Cutoffrun, ClientEndedBySignalIsAFailure) {
    if (run("ulimit -H -c").out == "0\n") GTEST_SKIP() << "core files are off for good here (ulimit -H -c is 0)";
    const std::map<int, int> cases = {{SIGTERM, 143}, {SIGKILL, 137}, {SIGSEGV, 139}, {SIGQUIT, 131}, {SIGINT, 130}};
    for (auto [sig, expected] : cases) {
        SCOPED_TRACE(sig);
        run_result r = run("rm -f core*; ulimit -c \"$(ulimit -H -c)\"; FAKE_SFTP=signal:" + std::to_string(sig) +
                           " perl -e 'system @ARGV; print STDERR \"died of \", $? & 127, "
                           "($? & 128 ? \" with a core dump\" : \"\"), \"\\n\"' \"$CUTOFFRUN\" -1030 host > out");
        EXPECT_EQ(r.err, "died of " + std::to_string(sig) + "\n");
        EXPECT_EQ(split_lines(read("out")).back(), "done, exit value is " + std::to_string(expected));
        EXPECT_EQ(run("ls core* 2>/dev/null").out, "") << "a core file of the program's own";
    }
}

TEST_F(Cutoffrun, NoSftpOnSearchPath) {
    run_result r = run("PATH=/nonexistent \"$CUTOFFRUN\" -30 host");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "execlp failed for sftp\n");
    EXPECT_LT(r.seconds, 10) << "the timer was not killed";
    EXPECT_FALSE(exists("errorlogs"));
}

std::string today_stamp_prefix(time_t when) {
    char buf[16];
    tm local;
    localtime_r(&when, &local);
    strftime(buf, sizeof buf, "%Y%j ", &local);
    return buf;
}

TEST_F(Cutoffrun, ClientOutlivingTheLimitIsRecordedAndKilled) {
    time_t before = time(nullptr);
    run_result r = run("FAKE_SFTP=sleep:30 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -1 host");
    time_t after = time(nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\n");
    EXPECT_EQ(r.out, "");
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LT(r.seconds, 1.0 + CUTOFF_MARGIN_S);

    std::vector<pid_t> pids = read_pids("pids");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_FALSE(process_alive(pids[0])) << "the client outlived the run";

    std::vector<incident_record> records = parse_incident_log(read("errorlogs"));
    ASSERT_EQ(records.size(), 1u);
    std::string stamp = records[0].stamp;
    EXPECT_TRUE(stamp.rfind(today_stamp_prefix(before), 0) == 0 || stamp.rfind(today_stamp_prefix(after), 0) == 0)
        << stamp;
    EXPECT_TRUE(records[0].lists(pids[0])) << "the live client is not in the record:\n" << read("errorlogs");
}

TEST_F(Cutoffrun, TwoTimeoutsLeaveTwoRecordsOlderFirst) {
    run_result r = run(
        "for i in 1 2; do FAKE_SFTP=sleep:30 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -1 host; echo $?; done");
    EXPECT_EQ(r.out, "1\n1\n");
    EXPECT_EQ(r.err, "killing sftp\nkilling sftp\n");
    std::vector<pid_t> pids = read_pids("pids");
    ASSERT_EQ(pids.size(), 2u);
    std::vector<incident_record> records = parse_incident_log(read("errorlogs"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_LE(records[0].stamp, records[1].stamp);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(records[i].lists(pids[i])) << "record " << i << " does not list its own client";
}

TEST_F(Cutoffrun, RecordGoesToTheWorkingDirectoryOfTheRun) {
    run_result r = run("mkdir sub && cd sub && FAKE_SFTP=sleep:30 \"$CUTOFFRUN\" -1 host");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists("errorlogs"));
    EXPECT_EQ(parse_incident_log(read("sub/errorlogs")).size(), 1u);
}

TEST_F(Cutoffrun, ClientEndingInTimeLeavesNoLog) {
    run_result r = run("FAKE_SFTP=sleep:0.5,exit:0 \"$CUTOFFRUN\" -2 host");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.seconds, 2.0);
    EXPECT_FALSE(exists("errorlogs"));
}

// A parent that leaves SIGCHLD ignored must not switch the limit off.
TEST_F(Cutoffrun, IgnoredSigchldFromTheParent) {
    run_result late = run("FAKE_SFTP=sleep:30 env --ignore-signal=CHLD \"$CUTOFFRUN\" -1 host", 10);
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, "killing sftp\n");
    EXPECT_LT(late.seconds, 1.0 + CUTOFF_MARGIN_S);
    EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);

    run_result in_time = run("FAKE_SFTP=exit:7 env --ignore-signal=CHLD \"$CUTOFFRUN\" -30 host");
    EXPECT_EQ(in_time.status, 7);
    EXPECT_LT(in_time.seconds, 5.0);
}

// A child the process had before exec is collected and ignored.
TEST_F(Cutoffrun, ChildInheritedAcrossExecDecidesNothing) {
    run_result in_time = run("FAKE_SFTP=sleep:1,exit:4 sh -c 'sleep 0.2 & exec \"$CUTOFFRUN\" -30 host'");
    EXPECT_EQ(in_time.status, 4);
    EXPECT_GE(in_time.seconds, 1.0);

    run_result late = run("FAKE_SFTP=sleep:30 sh -c 'sleep 0.2 & exec \"$CUTOFFRUN\" -1 host'");
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, "killing sftp\n");
    EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);

    // A stray child still running does not hold the run back.
    run_result quick = run(
        "FAKE_SFTP=exit:3 sh -c 'sleep 5 & echo $! > stray; exec \"$CUTOFFRUN\" -30 host'; "
        "status=$?; kill $(cat stray); exit $status");
    EXPECT_EQ(quick.status, 3);
    EXPECT_LT(quick.seconds, 4.0);
    // The kill is the script's own; let the stray die before the check for
    // leftovers.
    EXPECT_GE(seconds_until_gone(read_pids("stray"), 5), 0);
}

// What the run started and detached from the client's tree (a helper that
// daemonised) holds the run's output: a cut-off ends it too, so that a
// reader sees the end; a client that ends in time leaves it as it is.
TEST_F(Cutoffrun, CutOffEndsWhatTheRunDetached) {
    run_result cut = run("FAKE_SFTP=daemon:60,sleep:60 FAKE_SFTP_HELPER=helper \"$CUTOFFRUN\" -1 host 2>&1 | cat > piped");
    EXPECT_EQ(read("piped"), "killing sftp\n");
    EXPECT_LT(cut.seconds, 1 + 1.5) << "the reader did not see the end";
    std::vector<pid_t> helper = read_pids("helper");
    ASSERT_EQ(helper.size(), 1u);
    EXPECT_FALSE(process_alive(helper[0])) << "the detached helper outlived the cut-off";

    run_result in_time = run("FAKE_SFTP=daemon:60,exit:0 FAKE_SFTP_HELPER=kept \"$CUTOFFRUN\" -30 host");
    EXPECT_EQ(in_time.status, 0);
    std::vector<pid_t> kept = read_pids("kept");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(process_alive(kept[0])) << "a run that ended in time ended its detached helper";
    kill(kept[0], SIGKILL);
    EXPECT_GE(seconds_until_gone(kept, 5), 0);
}

// Where the run gets a cgroup of its own, nothing of it is left in the
// cgroup tree once the run has ended: a helper detached by a client that
// ended in time is back beside the caller, alive; a cut-off ends it; the
// cgroup is gone either way.
TEST_F(Cutoffrun, RunsCgroupIsGoneOnceItEnds) {
    const std::string own = cgroup_of("self");
    struct {
        const char* name;
        const char* run;
        int status;
        bool helper_alive;
    } cases[] = {
        {"ended in time", "FAKE_SFTP=daemon:60,sleep:1 \"$CUTOFFRUN\" -30 host", 0, true},
        {"cut off", "FAKE_SFTP=daemon:60,sleep:60 \"$CUTOFFRUN\" -1 host", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run(std::string("rm -f pids helper during; FAKE_SFTP_PID=pids FAKE_SFTP_HELPER=helper ") + c.run +
                           " & sup=$!; await 'the client to start' 10 '[ -s pids ]'; "
                           "sed -n 's/^0:://p' /proc/$(cat pids)/cgroup > during; wait $sup");
        EXPECT_EQ(r.status, c.status);
        std::string during = read("during");
        if (!during.empty() && during.back() == '\n') during.pop_back();
        if (own.empty() || during == own) GTEST_SKIP() << "no cgroup of the run's own here (not root, no delegated cgroup)";
        const std::string beside = (own == "/" ? "" : own) + "/cutoffrun.";
        EXPECT_EQ(during.substr(0, beside.size()), beside) << "sftp ran in " << during;
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
            EXPECT_NE(access((std::string(mount) + during).c_str(), F_OK), 0) << mount << during << " outlived the run";
        std::vector<pid_t> helper = read_pids("helper");
        ASSERT_EQ(helper.size(), 1u);
        if (c.helper_alive) {
            EXPECT_TRUE(process_alive(helper[0])) << "a run that ended in time ended its detached helper";
            EXPECT_EQ(cgroup_of(std::to_string(helper[0])), own) << "the helper was not moved back";
        } else {
            EXPECT_FALSE(process_alive(helper[0])) << "the detached helper outlived the cut-off";
        }
        kill(helper[0], SIGKILL);
        EXPECT_GE(seconds_until_gone(helper, 5), 0);
    }
}

// Children the process already had when it was started (p1, p2), and what
// they had started by then (q, orphaned to the supervisor during the run),
// are the caller's: a cut-off leaves them alone.
TEST_F(Cutoffrun, ProcessesOlderThanTheClientAreLeftAlone) {
    run_result r = run(
        "FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids sh -c '"
        "  sleep 100 & echo $! > p1; "
        "  sh -c \"sleep 100 & echo \\$! > q; exec sleep 100\" & echo $! > p2; "
        "  sleep 0.3; exec \"$CUTOFFRUN\" -2 host' & sup=$!; "
        "await 'the client to start' 10 '[ -s pids ]'; kill $(cat p2); wait $sup; status=$?; "
        "for f in p1 q; do kill -0 $(cat $f) && echo $f alive; done; exit $status");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\n");
    EXPECT_EQ(r.out, "p1 alive\nq alive\n");
    std::vector<pid_t> older = {read_pids("p1")[0], read_pids("q")[0]};
    for (pid_t pid : older) kill(pid, SIGKILL);
    EXPECT_GE(seconds_until_gone(older, 5), 0);
}

// Every signal that would end the program, sent by another process, ends
// the whole run: the client's child and what it detached too, so that the
// reader sees the end; nothing is recorded, and the caller sees 128 + the
// signal. One that comes during a cut-off
// lets the cut-off finish (a ps that takes a second keeps the record under
// way), and then decides how the run ends.
TEST_F(Cutoffrun, RunEndedFromOutsideEndsWhatItStarted) {
    struct end_case {
        std::string sig;
        int number;
        std::string env;
        int limit;
        std::string ready;  // a shell condition: the run is under way
        bool cut_off;
    };
    const std::string started = "[ $(wc -l < helper) -ge 2 ]";
    std::vector<end_case> cases;
    for (auto [name, number] : std::vector<std::pair<std::string, int>>{
             {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
             {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"XCPU", SIGXCPU}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
             {"POLL", SIGPOLL}, {"PWR", SIGPWR}, {"ABRT", SIGABRT},
#ifdef SIGSTKFLT
             {"STKFLT", SIGSTKFLT},
#endif
             {"RTMIN+1", SIGRTMIN + 1}, {"RTMAX", SIGRTMAX}})
        cases.push_back({name, number, "", 30, started, false});
    // A record shell of this run is under way.
    cases.push_back({"TERM", SIGTERM, "PATH=$FIXTURES/ps_that_takes_a_second:$PATH RUN_MARK=$$", 1,
                     "\"$FIXTURES/record_shell_running.sh\"", true});
    for (const auto& c : cases) {
        SCOPED_TRACE("SIG" + c.sig + (c.cut_off ? " during a cut-off" : ""));
        ASSERT_EQ(run("rm -f sup status piped signalled ended helper errorlogs").status, 0);
        run_result r = run("export FAKE_SFTP=child:60,daemon:60,sleep:60 FAKE_SFTP_HELPER=helper " + c.env + "; "
                           "\"$FIXTURES/end_from_outside.sh\" " + std::to_string(c.number) + " '" + c.ready +
                           "' -" + std::to_string(c.limit) + " host");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read("status"), std::to_string(128 + c.number) + "\n");
        EXPECT_EQ(read("piped").find("killing sftp") != std::string::npos, c.cut_off) << read("piped");
        EXPECT_LT(seconds_between("signalled", "ended"), c.cut_off ? 2.5 : 1.0) << "the reader did not see the end";
        for (pid_t helper : read_pids("helper")) EXPECT_FALSE(process_alive(helper)) << "a helper outlived the run";
        EXPECT_EQ(read_pids("helper").size(), 2u);
        EXPECT_EQ(exists("errorlogs"), c.cut_off);
        if (c.cut_off) {
            EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
        }
    }
}

// A signal the caller left ignored (nohup's SIGHUP) ends nothing: the run
// goes on to the client's own end, which decides its status.
TEST_F(Cutoffrun, SignalsTheCallerIgnoresEndNothing) {
    run_result r = run("FAKE_SFTP=sleep:1.5,exit:3 env --ignore-signal=HUP --ignore-signal=USR1 --ignore-signal=RTMIN "
                       "\"$CUTOFFRUN\" -30 host & sup=$!; sleep 0.5; kill -HUP $sup; kill -USR1 $sup; "
                       "kill -RTMIN $sup; wait $sup; echo $?");
    EXPECT_EQ(r.out, "3\n");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.seconds, 1.5) << "the run ended before its client";
}

// A signal sent to the run's whole process group (GNU timeout sends one
// so) ends the run as one sent to the supervisor does, and the trace's last
// line still lands: the process writing the run's lines is not in the
// group, and writes what the supervisor says as it ends.
TEST_F(Cutoffrun, RunEndedThroughItsGroupStillSaysItsLastLine) {
    for (auto [name, number] : std::vector<std::pair<std::string, int>>{{"TERM", SIGTERM}, {"INT", SIGINT}}) {
        SCOPED_TRACE(name);
        run_result r = run("FAKE_SFTP=sleep:30 timeout -s " + name + " 1 \"$CUTOFFRUN\" -1030 host > out; echo $?");
        EXPECT_EQ(r.out, "124\n");
        EXPECT_EQ(read("out"), "[host]\ntime limit is 30 seconds\nthis is child 1 (sftp)\nthis is child 2 (sleep)\n"
                               "this is parent\ndone, exit value is " + std::to_string(128 + number) + "\n");
    }
}

// A client that dies of the terminal's Ctrl-C ends the run by the same
// signal, so that a calling script stops there, as it does with a bare
// sftp; the caller still sees 130. Through a real terminal: a shell stops a
// script only when it got the Ctrl-C itself and its child died of it.
TEST_F(Cutoffrun, CtrlCThatEndsTheClientStopsTheCallingScript) {
    run_result r = run("\"$FIXTURES/ctrl_c_in_a_script.sh\"", 30);
    const std::string screen = read("screen");
    EXPECT_NE(screen.find("status=130"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("went-on"), std::string::npos) << "the script went on after Ctrl-C:\n" << screen;
    EXPECT_LT(r.seconds, 15);
    EXPECT_FALSE(exists("errorlogs"));
}

// The first process of a PID namespace (a container's entrypoint) gets
// only the signals it handles or blocks: SIGTERM from outside still ends
// the run, and an init exits with the status a shell reports for it.
TEST_F(Cutoffrun, InitOfAPidNamespaceEndsOnSigterm) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: makes a PID namespace";
    for (auto [sig, status] : {std::pair{"TERM", 143}, {"USR1", 138}}) {
        SCOPED_TRACE(sig);
        ASSERT_EQ(run("rm -f took").status, 0);
        run_result r = run("FAKE_SFTP=daemon:60,sleep:60 SIGNAL=" + std::string(sig) +
                               " \"$FIXTURES/end_init_of_pid_namespace.sh\" -20 host",
                           30);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.err, "");
        EXPECT_LT(std::stoi(read("took")), 2000);
        EXPECT_FALSE(exists("errorlogs"));
    }
}

// A cut-off makes no file or directory but errorlogs, anywhere: nothing
// under /tmp or /dev/shm (memory file systems of the run's own, to be
// looked at whole) or in the working directory, where another user who can
// write there would find nothing to swap. A run killed with SIGKILL while
// it takes the record (its ps a second late) leaves nothing either.
TEST_F(Cutoffrun, CutOffMakesNothingButErrorlogs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace of its own";
    ASSERT_EQ(run("mkdir bin run && cp \"$CUTOFFRUN\" \"$STUB_DIR/sftp\" bin/ && "
                  "cp -R \"$FIXTURES/ps_that_takes_a_second\" slow-ps && cp \"$FIXTURES/record_shell_running.sh\" .").status,
              0);
    // The test's folder and the checkout may lie under /tmp: the new /tmp
    // hides them, so the copies are reached from the working directory,
    // and the record's shells (which work in /) find the slow ps on the
    // new /tmp itself.
    run_result r = run(
        "cd run && unshare -m --propagation private sh -c '"
        ". \"$FIXTURES/await.sh\"; "
        "mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /dev/shm && chmod 2777 . && cp -R ../slow-ps /tmp/ && "
        "PATH=../bin:$PATH FAKE_SFTP=sleep:60 ../bin/cutoffrun -1 host; echo status=$?; "
        "export RUN_MARK=$$; PATH=/tmp/slow-ps:../bin:$PATH FAKE_SFTP=sleep:60 ../bin/cutoffrun -1 host & sup=$!; "
        "await \"a record command to start\" 10 ../record_shell_running.sh; "
        "kill -KILL $sup; wait $sup; echo status=$?; "
        "sleep 1.5; echo tmp: $(ls -A /tmp); echo shm: $(ls -A /dev/shm); echo here: $(ls -A)'");
    EXPECT_EQ(r.out, "status=1\nstatus=137\ntmp: slow-ps\nshm:\nhere: errorlogs\n") << r.err;
    EXPECT_EQ(parse_incident_log(read("run/errorlogs")).size(), 1u);
}

// Standard error a pty master, as a program that drives the run through a
// pty holds it: the line reaches the other side (opening the master again
// would have made a new pty, and lost it).
TEST_F(Cutoffrun, StandardErrorAPtyMaster) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    const std::string search_path = stub_dir_ + ":" + std::getenv("PATH");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work().c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(master, 2);
        close_descriptors_from(3);
        setenv("PATH", search_path.c_str(), 1);
        setenv("FAKE_SFTP", "sleep:60", 1);
        execl(program_.c_str(), "cutoffrun", "-1", "host", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Held open here until the line is read: the last close of a master
    // hangs up its slave, which throws away what the slave has not read.
    std::string said;
    const auto started = std::chrono::steady_clock::now();
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        pollfd readable{slave, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t got = ::read(slave, buf, sizeof buf);
        if (got > 0) said.append(buf, static_cast<size_t>(got));
    }
    const int status = await_child(pid, 10, "the run to end");
    close(master);
    close(slave);
    EXPECT_EQ(said, "killing sftp\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// A listing that matches nothing (grep then fails) is a whole record: it is
// kept, and the commands run once.
TEST_F(Cutoffrun, ListingThatMatchesNothingIsAWholeRecord) {
    run_result r =
        run("export T=$PWD; PATH=$FIXTURES/ps_that_lists_nothing:$PATH FAKE_SFTP=sleep:60 \"$CUTOFFRUN\" -1 host");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "killing sftp\n");
    std::vector<incident_record> records = parse_incident_log(read("errorlogs"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].listing.empty());
    EXPECT_EQ(read("ps-runs"), "run\n") << "the commands ran more than once";
}

// Without /proc (a chroot or container that has none), the cut-off says
// once that only sftp could be killed, kills it, and the record is still
// taken (ps complains, and the listing is empty).
TEST_F(Cutoffrun, CutOffWithoutProc) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace without /proc";
    run_result r = run("FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids unshare -m --propagation private "
                       "sh -c 'umount -l /proc && exec \"$CUTOFFRUN\" -1 host'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("killing sftp\nno /proc to follow sftp's processes by: only sftp itself was killed\n"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.seconds, 1 + CUTOFF_MARGIN_S);
    EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
    std::vector<pid_t> client = read_pids("pids");
    ASSERT_EQ(client.size(), 1u);
    EXPECT_FALSE(process_alive(client[0]));
}

// The record is what the commands print, read through pipes: a listing
// larger than a pipe holds is read whole while ps runs; one larger than the
// record holds is cut at a whole line, said once, and the closing line
// still comes last; a command that fails is said by its shell, once, and
// the rest of the record stands; standard output closed by the caller
// takes nothing from it; a PATH of any length finds the programs.
TEST_F(Cutoffrun, RecordThroughPipes) {
    std::string long_path;
    for (int i = 0; i < 2102; ++i) long_path += "/nonexistent/" + std::to_string(i) + ":";
    long_path += "/usr/bin:/bin";
    ASSERT_EQ(run("mkdir no-date && ln -s /usr/bin/ps /usr/bin/grep no-date/").status, 0);
    struct {
        const char* name;
        std::string script;
        std::string err;      // a regular expression
        std::string log;      // a regular expression for errorlogs, or empty for one whole record
        size_t least = 1, most = SIZE_MAX;  // lines in its listing: the client, and other tests' sftp
    } cases[] = {
        {"a listing larger than a pipe holds", "PATH=$FIXTURES/ps_that_lists_a_lot:$PATH LISTED_LINES=20000", "killing sftp\n",
         "", 20000, 20000},
        // Lines of 31 bytes: what the record holds, less the room kept for the closing line.
        {"a listing larger than the record holds", "PATH=$FIXTURES/ps_that_lists_a_lot:$PATH LISTED_LINES=60000",
         "killing sftp\nrecord command printed more than the record holds, and was cut: ps \\| grep sftp\n", "",
         (RECORD_TEXT_LIMIT - 1024) / 31, RECORD_TEXT_LIMIT / 31},
        // Another test's client already dead but not yet collected is listed
        // as a zombie by Debian 11's procps.
        {"date not on PATH", "PATH=$STUB_DIR:$PWD/no-date", "sh: 1: date: not found\nkilling sftp\n",
         "( *\\d+ \\S+ +\\d\\d:\\d\\d:\\d\\d sftp( <defunct>)?\n)+KILLING FTP\n"},
        {"standard output closed", "exec >&-;", "killing sftp\n", ""},
        {"a PATH of 2,103 entries", "PATH=$STUB_DIR:" + long_path, "killing sftp\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -f errorlogs pids").status, 0);
        run_result r = run(c.script + " FAKE_SFTP=sleep:60 FAKE_SFTP_PID=pids \"$CUTOFFRUN\" -1 host");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        EXPECT_LT(r.seconds, 1 + CUTOFF_MARGIN_S);
        const std::string log = read("errorlogs");
        if (!c.log.empty()) {
            EXPECT_TRUE(std::regex_match(log, std::regex(c.log))) << log;
            continue;
        }
        std::vector<incident_record> records = parse_incident_log(log);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_GE(records[0].listing.size(), c.least);
        EXPECT_LE(records[0].listing.size(), c.most);
        if (c.most == SIZE_MAX) {
            EXPECT_TRUE(records[0].lists(read_pids("pids")[0]));
        }
    }
}

// Lines that their stream does not take in time are left to the run's
// writer, which the cut-off never takes for one of the run's processes:
// every trace line for a FIFO that nobody reads yet (full) lands once it is
// read, after the run, in order, none lost after the first late one. Left
// behind, a writer is as its caller would have it: SIGTERM ends it.
TEST_F(Cutoffrun, EveryLateLineLandsOnceItsStreamTakesIt) {
    // Fills the FIFO through a non-blocking description of its own.
    const std::string fill = "dd if=/dev/zero bs=65536 count=1 oflag=nonblock of=$1 2>/dev/null";
    run_result r = run("fill() { " + fill + "; }; mkfifo trace left && exec 3<>trace 4<>left && fill trace && fill left; "
                       "FAKE_SFTP=sleep:60 \"$CUTOFFRUN\" -1001 host > trace; echo status=$?; "
                       "FAKE_SFTP=sleep:60 \"$CUTOFFRUN\" -1001 host > left; echo status=$?; "
                       "dd bs=65536 count=1 iflag=fullblock of=/dev/null <&3 2>/dev/null; timeout 5 head -n 6 <&3; "
                       "for p in /proc/[0-9]*; do [ \"$(readlink $p/fd/1)\" = \"$PWD/left\" ] && echo ${p#/proc/}; done > writer");
    EXPECT_EQ(r.out, "status=1\nstatus=1\n[host]\ntime limit is 1 seconds\nthis is child 1 (sftp)\nthis is child 2 (sleep)\n"
                     "this is parent\ndone, exit value is 1\n");
    EXPECT_EQ(r.err, "killing sftp\nkilling sftp\n");
    std::vector<pid_t> writer = read_pids("writer");
    ASSERT_EQ(writer.size(), 1u) << "the writer of the batch nobody read is gone";
    kill(writer[0], SIGTERM);
    EXPECT_GE(seconds_until_gone(writer, 5), 0) << "a writer left behind survived SIGTERM";
}

}  // namespace
