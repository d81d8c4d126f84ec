// The real OpenSSH sftp client against sshd servers on 127.0.0.1 that the
// tests start and stop themselves.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "e2e_support.h"

namespace {

const std::string LOOPBACK_SSHD = std::string(SCRIPTS_DIR) + "/loopback-sshd";

// How long a server may take to start or stop, and a script of the tests
// to run, on a saturated machine (loopback-sshd bounds its own waits at
// 30 s and 10 s).
inline constexpr double SERVER_START_LIMIT_S = 45;
inline constexpr double SERVER_STOP_LIMIT_S = 20;
inline constexpr double COMMAND_LIMIT_S = 20;
// A run whose output a reader reads through a pipe is given this much past
// its bound before the reader is taken as not seeing the end: a test
// fails then, saying what still holds the pipe, instead of at ctest's
// timeout.
inline constexpr double READER_SLACK_S = 10;
inline constexpr const char* READER_STUCK = "the reader of the output still had not seen its end";

class loopback_server {
public:
    loopback_server(std::string dir, const char* mode) : dir_(std::move(dir)) {
        // Stopped even if the test process dies first: a server is no child
        // of it, and ctest's kill at its timeout would miss it.
        undo_ = remember_undo(stop_command());
        command_result started =
            run_bounded(shell_quoted(LOOPBACK_SSHD) + " start " + shell_quoted(dir_) + " " + mode, SERVER_START_LIMIT_S);
        started_ = started.status == 0 && !started.timed_out;
        EXPECT_TRUE(started_) << "sshd did not start:\n" << started.output;
    }
    ~loopback_server() {
        command_result stopped = run_bounded(stop_command(), SERVER_STOP_LIMIT_S);
        EXPECT_EQ(stopped.status, 0) << stopped.output;
        forget_undo(undo_);
    }
    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;
    bool started() const { return started_; }
    std::string config() const { return dir_ + "/ssh_config"; }
    int port() const {
        for (const std::string& line : split_lines(read_text(config())))
            if (line.rfind("  Port ", 0) == 0) return std::stoi(line.substr(7));
        return 0;
    }

private:
    std::string stop_command() const { return shell_quoted(LOOPBACK_SSHD) + " stop " + shell_quoted(dir_); }

    std::string dir_;
    bool started_ = false;
    int undo_ = -1;
};

// Accepts TCP connections (the kernel does, from the backlog) and never
// says a word: a server that hangs before its banner.
class silent_listener {
public:
    silent_listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~silent_listener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class OpenSsh : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        use_stand_in_ = false;
        ASSERT_EQ(access("/usr/sbin/sshd", X_OK), 0) << "openssh-server is not installed";
        ASSERT_EQ(access("/usr/bin/sftp", X_OK), 0) << "openssh-client is not installed";
    }

    std::unique_ptr<loopback_server> start_server(const char* mode) {
        return std::make_unique<loopback_server>(root_ + "/server-" + mode, mode);
    }

    // Runs a step of the test's own; it must succeed.
    void must(const std::string& command) {
        command_result r = run_bounded(command, COMMAND_LIMIT_S);
        EXPECT_EQ(r.status, 0) << command << ":\n" << r.output;
    }

    // A client configuration for a port, with a key of its own and any
    // further lines for the host.
    std::string config_for_port(const std::string& name, int port) {
        std::string dir = root_ + "/" + name;
        must(shell_quoted(LOOPBACK_SSHD) + " config " + shell_quoted(dir) + " " + std::to_string(port));
        return dir + "/ssh_config";
    }

    // A copy of a server's client configuration with more lines.
    std::string config_with(const loopback_server& server, const std::string& name,
                            std::initializer_list<std::string> lines) {
        std::string path = root_ + "/" + name + "-ssh_config";
        std::string command = "{ cat " + shell_quoted(server.config()) + "; printf '%s\\n'";
        for (const std::string& line : lines) command.append(" ").append(shell_quoted(line));
        command += "; } > " + shell_quoted(path);
        must(command);
        return path;
    }

    // The sftp argument that has the run's ssh make a connection master
    // (as the configuration's ControlMaster auto and ControlPersist ask)
    // where sftp itself would not, else nothing. OpenSSH 10's sftp puts
    // -oControlMaster no first on its ssh's command line, where the first
    // value of an option wins over any configuration. Its ssh is then a
    // wrapper that puts -oControlMaster=auto before that: the master is
    // still made by sftp's own ssh, within the run, and detaches from
    // sftp's tree as it would.
    std::string making_a_master() {
        const std::string recorder = root_ + "/ssh-arguments";
        write_script(recorder, "printf '%s\\n' \"$@\" > " + shell_quoted(recorder + ".txt") + "\nexit 255");
        run_bounded("sftp -S " + shell_quoted(recorder) + " -b /dev/null loopback", COMMAND_LIMIT_S);
        const std::vector<std::string> passed = split_lines(read_text(recorder + ".txt"));
        EXPECT_FALSE(passed.empty()) << "sftp did not run its ssh";
        bool refuses = false;
        for (const std::string& arg : passed) refuses |= arg.rfind("-oControlMaster", 0) == 0;
        if (!refuses) return "";
        const std::string wrapper = root_ + "/ssh-making-a-master";
        write_script(wrapper, "exec ssh -oControlMaster=auto \"$@\"");
        return " -S" + wrapper;
    }

    static void write_script(const std::string& path, const std::string& body) {
        {
            std::ofstream out(path);
            out << "#!/bin/sh\n" << body << "\n";
        }
        EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
    }

    // The pid of the connection master that the configuration's
    // ControlPath leads to, or 0.
    pid_t master_on(const std::string& config) {
        command_result r = run_bounded("ssh -F " + shell_quoted(config) + " -O check loopback", COMMAND_LIMIT_S);
        std::smatch found;
        if (!std::regex_search(r.output, found, std::regex("pid=(\\d+)"))) return 0;
        return std::stoi(found[1]);
    }

    // Nothing that names `control` may be left 1 s after the run returned:
    // a master (its command line shows its socket) that outlived the run
    // is described with what tells how it escaped, beside the client's
    // start.
    void expect_no_master(const std::string& control, const std::string& why) {
        std::vector<pid_t> left = processes_mentioning(control);
        if (seconds_until_gone(left, 1.0) >= 0) return;
        const double ticks = exists("client-start") ? std::stod(read("client-start")) : -1;
        ADD_FAILURE() << why << ": " << describe_processes(left) << "; the client started "
                      << ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) << " s after boot";
    }

    void write_batch(const std::string& commands) {
        run_result r = run("printf '" + commands + "' > batch");
        ASSERT_EQ(r.status, 0);
    }

    // Runs the program with these arguments and notes the pid of the real
    // sftp it started (its child named sftp) in the file "client".
    run_result run_noting_client(const std::string& args) {
        return run("\"$CUTOFFRUN\" " + args + " & supervisor=$!; "
                   "await 'the real sftp to start' 30 "
                   "  'pgrep -P $supervisor -x sftp > client || ! kill -0 $supervisor 2>/dev/null'; "
                   "wait $supervisor");
    }

    // Everything of the run: what names the run's client configuration on
    // its command line (sftp, ssh, the supervisor and the timer) and what
    // works in the run's directory (a ProxyCommand and what it started).
    std::vector<pid_t> run_processes(const std::string& config) const {
        std::vector<pid_t> found = processes_mentioning(config);
        for (pid_t pid : leftovers()) {
            std::string cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ignored_);
            if (cwd.rfind(work_, 0) == 0) found.push_back(pid);
        }
        return found;
    }

    // Nothing of the run may be left 1 s after it returned.
    void expect_nothing_left(const std::string& config) {
        std::vector<pid_t> left = run_processes(config);
        if (seconds_until_gone(left, 1.0) >= 0) return;
        for (pid_t pid : left)
            if (process_alive(pid)) ADD_FAILURE() << "left running: " << pid << " " << process_name(pid);
    }

    // Checks a cut-off run: status, notice, a record that lists the real
    // sftp while it ran, and nothing of the transfer left afterwards.
    void expect_cut_off(const run_result& r, double limit, const std::string& config) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "killing sftp\n");
        EXPECT_GE(r.seconds, limit);
        EXPECT_LT(r.seconds, limit + CUTOFF_MARGIN_S);
        std::vector<pid_t> client = read_pids("client");
        ASSERT_EQ(client.size(), 1u) << "the client was not seen running";
        std::vector<incident_record> records = parse_incident_log(read("errorlogs"));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].lists(client[0]))
            << "the running sftp " << client[0] << " is not in the record:\n" << read("errorlogs");
        EXPECT_FALSE(process_alive(client[0])) << "sftp outlived the run";
        expect_nothing_left(config);
    }

    mutable std::error_code ignored_;
};

TEST_F(OpenSsh, TransferWithinTheLimit) {
    auto server = start_server("sftp");
    run_result made = run("head -c 33554432 /dev/urandom > payload && mkdir remote");
    ASSERT_EQ(made.status, 0);
    write_batch("put " + path("payload") + " " + path("remote/payload") + "\\n");
    run_result r = run("\"$CUTOFFRUN\" -60 -F" + server->config() + " -b" + path("batch") + " loopback");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run("cmp payload remote/payload").status, 0) << "the file did not arrive byte for byte";
    EXPECT_FALSE(exists("errorlogs"));
}

TEST_F(OpenSsh, SftpFailuresPassThroughUntouched) {
    auto server = start_server("sftp");
    int free_port = 0;
    {
        silent_listener bound;  // a port of the system's choice, free once closed
        free_port = bound.port();
    }
    std::string refused = config_for_port("refused", free_port);
    std::string wrong_key = config_for_port("wrong-key", server->port());
    silent_listener silent;
    std::string slow = config_for_port("silent", silent.port());

    write_batch("get /nonexistent/file\\n");
    struct {
        const char* name;
        std::string args;
        int status;
    } cases[] = {
        {"failing batch command", "-F" + server->config(), 1},
        {"refused connection", "-F" + refused, 255},
        {"failed login", "-F" + wrong_key, 255},
        // sftp's own connect timeout, shorter than the limit
        {"banner timeout", "-oConnectTimeout=1 -F" + slow, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run("\"$CUTOFFRUN\" -30 " + c.args + " -b" + path("batch") + " loopback");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("killing sftp"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 20);
        EXPECT_FALSE(exists("errorlogs"));
    }
}

// At the cut-off the whole transfer ends: sftp, its ssh transport and what
// that started, whatever the server does.
TEST_F(OpenSsh, CutOffEndsTheWholeTransfer) {
    auto stalled = start_server("stall");
    silent_listener silent;
    ASSERT_GT(silent.port(), 0);
    // A shell and two cats between ssh and the stalled server.
    const std::string proxy =
        "  ProxyCommand bash -c \"exec 3<>/dev/tcp/127.0.0.1/%p; cat <&3 & cat >&3\"";
    struct {
        const char* name;
        std::string config;
        int limit;
    } cases[] = {
        {"a subsystem that never answers", stalled->config(), 3},
        {"a server that never sends its banner", config_for_port("silent", silent.port()), 2},
        {"a ProxyCommand chain to the stalled server", config_with(*stalled, "proxied", {proxy}), 3},
    };
    write_batch("ls\\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -f errorlogs client").status, 0);
        run_result r = run_noting_client('-' + std::to_string(c.limit) + " -F" + c.config + " -b" + path("batch") +
                                         " loopback");
        expect_cut_off(r, c.limit, c.config);
    }
}

// The leftover transport held the run's standard error: a reader of the
// output only saw its end when the server dropped the session.
TEST_F(OpenSsh, ReaderOfTheOutputSeesItsEnd) {
    auto server = start_server("stall");
    write_batch("ls\\n");
    run_result r = run("\"$CUTOFFRUN\" -3 -F" + server->config() + " -b" + path("batch") +
                           " loopback 2>&1 | cat > piped",
                       3 + CUTOFF_MARGIN_S + READER_SLACK_S, READER_STUCK);
    EXPECT_EQ(read("piped"), "killing sftp\n");
    EXPECT_GE(r.seconds, 3);
    EXPECT_LT(r.seconds, 3 + CUTOFF_MARGIN_S);
    expect_nothing_left(server->config());
}

// An ssh connection master that persists (ControlMaster auto with
// ControlPersist, as many administrators have it) detaches from sftp's
// tree: a cut-off ends it; a run that ends in time leaves it persisting,
// as ssh does without cutoffrun.
TEST_F(OpenSsh, CutOffEndsAPersistingConnectionMaster) {
    auto stalled = start_server("stall");
    auto good = start_server("sftp");
    const std::string control = root_ + "/cm";
    auto sharing = [&](const loopback_server& server, const std::string& name) {
        return config_with(server, name, {"  ControlMaster auto", "  ControlPersist 60", "  ControlPath " + control + "-" + name});
    };
    const std::string stalled_config = sharing(*stalled, "stalled");
    const std::string good_config = sharing(*good, "good");
    const std::string master_made = making_a_master();
    write_batch("ls\\n");

    // Noted while the run goes on: the client and its start (clock ticks
    // after boot), then the master once it answers.
    run_result cut = run("{ \"$CUTOFFRUN\" -3" + master_made + " -F" + stalled_config + " -b" + path("batch") +
                             " loopback & echo $! > sup; wait $!; } 2>&1 | cat > piped & "
                             "await 'the program to start' 10 '[ -s sup ]'; sup=$(cat sup); "
                             "await 'the real sftp to start' 10 'client=$(pgrep -P $sup -x sftp) || ! kill -0 $sup 2>/dev/null'; "
                             "echo $client > client; sed 's/.*) //' /proc/$client/stat | cut -d' ' -f20 > client-start; "
                             "await 'the connection master to answer' 10 "
                             "  'ssh -F" + stalled_config + " -O check loopback 2> master || ! kill -0 $sup 2>/dev/null'; "
                             "wait",
                         3 + CUTOFF_MARGIN_S + READER_SLACK_S, READER_STUCK);
    EXPECT_EQ(read("piped"), "killing sftp\n");
    EXPECT_GE(cut.seconds, 3);
    EXPECT_LT(cut.seconds, 3 + CUTOFF_MARGIN_S) << "the reader did not see the end in time";
    std::smatch found;
    const std::string answer = read("master");
    ASSERT_TRUE(std::regex_search(answer, found, std::regex("pid=(\\d+)")))
        << "no connection master answered before the cut-off, so the run proved nothing: " << answer;
    const pid_t master = std::stoi(found[1]);
    expect_no_master(control + "-stalled", "the connection master " + std::to_string(master) + " outlived the cut-off");
    expect_nothing_left(stalled_config);

    run_result in_time =
        run("\"$CUTOFFRUN\" -30" + master_made + " -F" + good_config + " -b" + path("batch") + " loopback");
    EXPECT_EQ(in_time.status, 0) << in_time.err;
    const pid_t persisting = master_on(good_config);
    EXPECT_GT(persisting, 0) << "the master did not persist after a run that ended in time";
    std::vector<pid_t> masters = processes_mentioning(control + "-good");
    for (pid_t pid : masters) kill(pid, SIGTERM);
    EXPECT_GE(seconds_until_gone(masters, 5), 0) << describe_processes(masters);
}

// SIGTERM or SIGHUP to the supervisor ends the whole run as a cut-off
// does, but records nothing: the client's tree, a connection master that
// persists, a ProxyCommand's background child; the reader of the output
// sees its end at once. SIGKILL cannot be taken: sftp gets its parent-death
// SIGTERM and ends its transport.
TEST_F(OpenSsh, RunEndedFromOutsideEndsWhole) {
    auto stalled = start_server("stall");
    write_batch("ls\\n");
    const std::string control = root_ + "/cm-stalled";
    const std::string persisting = making_a_master() + " -F" +
        config_with(*stalled, "persisting", {"  ControlMaster auto", "  ControlPersist 60", "  ControlPath " + control});
    const std::string proxied = config_with(
        *stalled, "proxied", {"  ProxyCommand bash -c \"exec 3<>/dev/tcp/127.0.0.1/%p; cat <&3 & cat >&3\""});
    const std::string transport_up = "client=$(pgrep -P $sup -x sftp) && pgrep -P $client -x ssh > /dev/null";
    struct {
        const char* name;
        const char* sig;
        int status;
        std::string args;   // sftp's before the batch: the configuration, and how a master is made
        std::string ready;  // a shell condition: the run is under way
    } cases[] = {
        {"SIGTERM", "TERM", 143, " -F" + stalled->config(), transport_up},
        {"SIGHUP", "HUP", 129, " -F" + stalled->config(), transport_up},
        {"SIGTERM, a persisting master", "TERM", 143, persisting, transport_up + " && [ -S " + control + " ]"},
        {"SIGHUP, a persisting master", "HUP", 129, persisting, transport_up + " && [ -S " + control + " ]"},
        {"SIGTERM, a ProxyCommand with a background cat", "TERM", 143, " -F" + proxied,
         // ssh's child is the proxy's foreground cat; its child, the background one
         "client=$(pgrep -P $sup -x sftp) && ssh=$(pgrep -P $client -x ssh) && proxy=$(pgrep -P $ssh) && "
         "pgrep -P $proxy -x cat > /dev/null"},
        {"SIGKILL", "KILL", 137, " -F" + stalled->config(), transport_up},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -f sup sup-start status piped signalled ended").status, 0);
        run_result r = run("\"$FIXTURES/end_from_outside.sh\" " + std::string(c.sig) + " '" + c.ready + "' -30" +
                               c.args + " -b" + path("batch") + " loopback",
                           30 + CUTOFF_MARGIN_S + READER_SLACK_S, READER_STUCK);
        if (r.timed_out) {
            // Its notes are incomplete; what outlived it is what counts.
            expect_no_master(control, "the master outlived the run");
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read("status"), std::to_string(c.status) + "\n");
        // Only the shell's word for the signal: no record, no notice.
        EXPECT_EQ(read("piped").find("killing sftp"), std::string::npos) << read("piped");
        EXPECT_LT(seconds_between("signalled", "ended"), 2.0) << "the reader did not see the end";
        expect_no_master(control, "the master outlived the run");
        const std::string config = c.args.substr(c.args.find("-F") + 2);
        expect_nothing_left(config);
    }
    EXPECT_FALSE(exists("errorlogs"));
}

// The caller's descriptors at the limit (three left, as few as sftp itself
// needs): the walk still finds and ends the whole transfer, ssh included.
TEST_F(OpenSsh, CutOffWithTheCallersDescriptorsAtTheLimit) {
    auto stalled = start_server("stall");
    write_batch("ls\\n");
    run_result r = run("ASAN_OPTIONS=detect_leaks=0 bash -c 'ulimit -Sn 1024; "
                       "for i in $(seq 3 1020); do eval \"exec $i>/dev/null\"; done; date +%s%N > started; "
                       "\"$CUTOFFRUN\" -3 -F" + stalled->config() + " -b" + path("batch") +
                           " loopback 2>&1 | cat > piped; date +%s%N > ended'",
                       3 + CUTOFF_MARGIN_S + READER_SLACK_S + 10, READER_STUCK);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("piped"), "killing sftp\n");
    // From the program's start: opening the descriptors takes the shell a
    // while on a loaded machine.
    EXPECT_GE(seconds_between("started", "ended"), 3);
    EXPECT_LT(seconds_between("started", "ended"), 3 + CUTOFF_MARGIN_S) << "the reader did not see the end";
    EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
    expect_nothing_left(stalled->config());
}

// On a terminal the client is interactive: it reads the terminal and its
// prompt reaches the user.
TEST_F(OpenSsh, InteractiveSessionOnATerminal) {
    auto server = start_server("sftp");
    ASSERT_EQ(run("mkdir remote && touch remote/hello.txt").status, 0);
    run_result r = run("printf 'cd " + path("remote") + "\\n!tty\\nls\\nbye\\n' | script -qefc '\"$CUTOFFRUN\" -30 -F" +
                       server->config() + " loopback' /dev/null");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sftp> ls"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << "sftp did not inherit the terminal:\n" << r.out;
    EXPECT_FALSE(exists("errorlogs"));
    expect_nothing_left(server->config());
}

// Runs `command` under script, on a terminal of its own, while `feed`
// writes to the terminal; script's output goes to the file "screen", which
// `feed` may watch. The command's status is shown as "status=N", and then
// `after` runs on the same terminal. The shell in between shares the
// command's process group, so it traps Ctrl-C and Ctrl-\ (as an
// interactive shell is out of their way); the command still gets them with
// their default dispositions.
std::string on_a_terminal(const std::string& command, const std::string& feed, const std::string& after = ":") {
    return "{ " + feed + "; } | script -qefc 'trap : INT QUIT; " + command + "; echo \"status=$?\"; " + after +
           "' /dev/null > screen";
}

// The status that on_a_terminal showed, or -1.
int shown_status(const std::string& screen) {
    std::smatch found;
    if (!std::regex_search(screen, found, std::regex("status=(\\d+)"))) return -1;
    return std::stoi(found[1]);
}

// The feeder's wait until `text` appears on the screen.
std::string until_screen_shows(const std::string& text) {
    return "await 'the screen to show " + text + "' 20 \"grep -q '" + text + "' screen 2>/dev/null\"";
}

TEST_F(OpenSsh, CtrlCAtThePromptKeepsTheSession) {
    auto server = start_server("sftp");
    run_result r = run(on_a_terminal("\"$CUTOFFRUN\" -30 -F" + server->config() + " loopback",
                                     until_screen_shows("sftp>") + "; printf '\\003'; " +
                                         "printf '\\041echo still here\\nbye\\n'; " + until_screen_shows("status=")));
    std::string screen = read("screen");
    EXPECT_EQ(r.status, 0) << screen;
    EXPECT_EQ(shown_status(screen), 0) << screen;
    EXPECT_NE(screen.find("\nstill here"), std::string::npos) << "the session ended at Ctrl-C:\n" << screen;
    EXPECT_FALSE(exists("errorlogs"));
    expect_nothing_left(server->config());
}

bool has_flag(const std::string& stty, const std::string& flag) {
    return std::regex_search(stty, std::regex("(^|\\s)" + flag + "(\\s|$)"));
}

// sftp's line editor leaves the terminal raw; a cut-off gives it back.
TEST_F(OpenSsh, CutOffAtThePromptGivesTheTerminalBack) {
    auto server = start_server("sftp");
    run_result r = run(on_a_terminal("\"$CUTOFFRUN\" -2 -F" + server->config() + " loopback",
                                     until_screen_shows("status=") + "; " + until_screen_shows("speed"), "stty -a"));
    std::string screen = read("screen");
    EXPECT_NE(screen.find("killing sftp"), std::string::npos) << screen;
    EXPECT_EQ(shown_status(screen), 1) << screen;
    std::string stty = screen.substr(screen.find("status="));
    EXPECT_TRUE(has_flag(stty, "icanon")) << stty;
    EXPECT_TRUE(has_flag(stty, "echo")) << stty;
    EXPECT_EQ(parse_incident_log(read("errorlogs")).size(), 1u);
    expect_nothing_left(server->config());
}

// In a batch, Ctrl-C and Ctrl-\ reach sftp alone, which ends (with its
// transport) long before the limit; no cut-off is recorded.
TEST_F(OpenSsh, CtrlCAndCtrlBackslashEndABatchRun) {
    auto server = start_server("stall");
    write_batch("ls\\n");
    const std::string config = server->config();
    // Once sftp has started its transport and catches SIGINT (bit 2 of
    // SigCgt), a Ctrl-C makes it end the transport and exit with 1.
    const std::string sftp_waits =
        "await 'sftp to catch SIGINT' 20 'p=$(pgrep -f \"^sftp -F" + config + "\") && "
        "[ $(( 0x$(awk \"/^SigCgt/ { print \\$2 }\" /proc/$p/status) & 2 )) != 0 ]'";
    struct {
        const char* name;
        const char* keys;
        int status;
    } cases[] = {
        {"Ctrl-C", "\\003", 1},
        {"Ctrl-\\", "\\034", 131},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run(on_a_terminal("ulimit -c 0; \"$CUTOFFRUN\" -30 -F" + config + " -b" + path("batch") +
                                             " loopback",
                                         sftp_waits + "; printf '" + c.keys + "'; " + until_screen_shows("status=")));
        std::string screen = read("screen");
        EXPECT_EQ(shown_status(screen), c.status) << screen;
        EXPECT_LT(r.seconds, 15);
        EXPECT_FALSE(exists("errorlogs"));
        expect_nothing_left(config);
    }
}

// What a test sets up outside its own process goes with it, however it
// dies: as a plain SIGKILL leaves its children running, and as ctest ends a
// test at its timeout (stopped, then killed with all its children by pid).
// The test below is set up and killed in a process of its own by the next.
TEST_F(OpenSsh, DISABLED_SetsUpEveryFixtureAndWaits) {
    const char* ready = std::getenv("CUTOFFRUN_FIXTURES_READY");
    ASSERT_NE(ready, nullptr);
    auto stalled = start_server("stall");
    std::unique_ptr<loop_file_system> frozen;
    std::unique_ptr<hanging_file_system> hung;
    if (geteuid() == 0) {
        frozen = std::make_unique<loop_file_system>(path("frozen"));
        ASSERT_TRUE(frozen->mounted() && frozen->freeze());
    }
    if (hanging_file_system::unavailable().empty()) {
        hung = std::make_unique<hanging_file_system>(path("hung"));
        ASSERT_TRUE(hung->mounted());
        ASSERT_EQ(run("touch " + shell_quoted(hung->hang_flag())).status, 0);
    }
    write_batch("ls\\n");
    // A cut-off under way through a pipe, processes waiting on each file
    // system, and a session on the server.
    ASSERT_EQ(run("{ \"$CUTOFFRUN\" -60" + making_a_master() + " -F" + stalled->config() + " -b" + path("batch") +
                  " loopback 2>&1 | cat > piped & } ; "
                  "{ [ ! -d frozen ] || echo x > frozen/x & } ; { [ ! -d hung ] || cat hung/x & }")
                  .status,
              0);
    // A session on the server: its listener (the child of the unshare
    // that loopback-sshd started) has forked.
    auto children = [](pid_t pid) {
        return read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    };
    const pid_t server = std::atoi(read_text(root_ + "/server-stall/sshd.pid").c_str());
    auto session = [&] {
        const int listener = std::atoi(children(server).c_str());
        return listener > 0 && !children(listener).empty();
    };
    for (int i = 0; i < 1500 && !session(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(session()) << "no session on the server in 30 s";
    {
        std::ofstream(std::string(ready) + ".next") << root_;
    }
    ASSERT_EQ(std::rename((std::string(ready) + ".next").c_str(), ready), 0);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    FAIL() << "not killed";
}

TEST_F(OpenSsh, NothingOfATestOutlivesItsProcess) {
    for (const bool as_ctest : {false, true}) {
        SCOPED_TRACE(as_ctest ? "stopped and killed with its children, as ctest does" : "SIGKILL alone");
        const std::string ready = path(as_ctest ? "ready-tree" : "ready-plain");
        pid_t test = fork();
        if (test == 0) {
            int out = open(path("inner.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            setenv("CUTOFFRUN_FIXTURES_READY", ready.c_str(), 1);
            execl("/proc/self/exe", "e2e_tests", "--gtest_also_run_disabled_tests",
                  "--gtest_filter=OpenSsh.DISABLED_SetsUpEveryFixtureAndWaits", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(test, 0);
        for (int i = 0; i < 3000 && !exists(ready.substr(work_.size() + 1)); ++i) {
            if (waitpid(test, nullptr, WNOHANG) == test) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string inner = read_text(ready);
        if (inner.empty()) {
            kill(test, SIGKILL);
            waitpid(test, nullptr, 0);
            FAIL() << "the test to kill did not get ready in 60 s:\n" << read("inner.out");
        }
        const bool mounting = geteuid() == 0;
        EXPECT_FALSE(processes_mentioning(inner).empty() || processes_working_under(inner).empty());
        if (mounting) {
            EXPECT_NE(read_text("/proc/self/mounts").find(" " + inner + "/"), std::string::npos);
        }
        if (as_ctest) {
            // Stopped first, so that it starts nothing more; then its
            // children, depth first, and itself.
            std::function<void(pid_t)> end_tree = [&](pid_t pid) {
                kill(pid, SIGSTOP);
                for (const std::string& child :
                     split_lines(run_bounded("pgrep -P " + std::to_string(pid), COMMAND_LIMIT_S).output))
                    end_tree(std::stoi(child));
                kill(pid, SIGKILL);
            };
            end_tree(test);
        } else {
            kill(test, SIGKILL);
        }
        waitpid(test, nullptr, 0);
        const auto killed = std::chrono::steady_clock::now();
        std::vector<pid_t> left;
        bool mounted = true, present = true;
        // The watchdog's undo commands, each a new process, wait their turn
        // for a CPU on a loaded machine: seconds each.
        while (std::chrono::steady_clock::now() - killed < std::chrono::seconds(30)) {
            left = processes_mentioning(inner);
            for (pid_t pid : processes_working_under(inner)) left.push_back(pid);
            mounted = read_text("/proc/self/mounts").find(" " + inner + "/") != std::string::npos;
            present = file_exists(inner);
            if (left.empty() && !mounted && !present) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(describe_processes(left), "none") << "still running 30 s after the test process was killed";
        EXPECT_FALSE(mounted) << "still mounted under " << inner;
        EXPECT_FALSE(present) << inner << " is still there";
        if (!left.empty() || mounted || present) {
            // Undone here, so that later tests find the machine as it was.
            for (const std::string& undo : split_lines(read_text(inner + "/undo"))) run_bounded(undo, UNDO_LIMIT_S);
            for (pid_t pid : left) kill(pid, SIGKILL);
            run_bounded("grep -o ' " + inner + "/[^ ]*' /proc/self/mounts | xargs -r -n1 umount -l; rm -rf --one-file-system " +
                            shell_quoted(inner),
                        COMMAND_LIMIT_S);
        }
    }
}

}  // namespace
