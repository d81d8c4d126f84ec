// The real OpenSSH sftp client against sshd servers on 127.0.0.1 that the
// tests start and stop themselves.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "e2e_support.h"

namespace {

const std::string LOOPBACK_SSHD = std::string(SCRIPTS_DIR) + "/loopback-sshd";

class loopback_server {
public:
    loopback_server(std::string dir, const char* mode) : dir_(std::move(dir)) {
        started_ = std::system(("'" + LOOPBACK_SSHD + "' start '" + dir_ + "' " + mode).c_str()) == 0;
    }
    ~loopback_server() { std::system(("'" + LOOPBACK_SSHD + "' stop '" + dir_ + "'").c_str()); }
    bool started() const { return started_; }
    std::string config() const { return dir_ + "/ssh_config"; }
    int port() const {
        for (const std::string& line : split_lines(read_text(config())))
            if (line.rfind("  Port ", 0) == 0) return std::stoi(line.substr(7));
        return 0;
    }

private:
    std::string dir_;
    bool started_ = false;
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
        auto server = std::make_unique<loopback_server>(root_ + "/server-" + mode, mode);
        EXPECT_TRUE(server->started()) << "sshd did not start";
        return server;
    }

    // A client configuration for a port, with a key of its own.
    std::string config_for_port(const std::string& name, int port) {
        std::string dir = root_ + "/" + name;
        std::system(("'" + LOOPBACK_SSHD + "' config '" + dir + "' " + std::to_string(port)).c_str());
        return dir + "/ssh_config";
    }

    void write_batch(const std::string& commands) {
        run_result r = run("printf '" + commands + "' > batch");
        ASSERT_EQ(r.status, 0);
    }

    // The ssh transports that a killed sftp left behind.
    std::vector<pid_t> leftover_transports() const {
        std::vector<pid_t> found;
        for (pid_t pid : leftovers())
            if (process_name(pid) == "ssh") found.push_back(pid);
        return found;
    }

    // Seconds until every given process has ended by itself, or -1 when
    // one still runs after `limit` seconds.
    static double seconds_until_gone(const std::vector<pid_t>& pids, double limit) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            bool any = false;
            for (pid_t pid : pids) any |= process_alive(pid);
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!any) return elapsed;
            if (elapsed > limit) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static void kill_all(const std::vector<pid_t>& pids) {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        seconds_until_gone(pids, 5);
    }

    // Runs the program with these arguments and notes the pid of the real
    // sftp it started (its child named sftp) in the file "client".
    run_result run_noting_client(const std::string& args) {
        return run("\"$CUTOFFRUN\" " + args + " & supervisor=$!; "
                   "until pgrep -P $supervisor -x sftp > client; do "
                   "  kill -0 $supervisor 2>/dev/null || break; sleep 0.02; done; "
                   "wait $supervisor");
    }

    // Checks a cut-off run: status, notice, a record that lists the real
    // sftp while it ran, and that sftp gone afterwards.
    void expect_cut_off(const run_result& r, double limit) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "killing sftp\n");
        EXPECT_GE(r.seconds, limit);
        EXPECT_LT(r.seconds, limit + 3);
        std::vector<pid_t> client = read_pids("client");
        ASSERT_EQ(client.size(), 1u) << "the client was not seen running";
        std::vector<incident_record> records = parse_incident_log(read("errorlogs"));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].lists(client[0])) << "the running sftp " << client[0] << " is not in the record:\n" << read("errorlogs");
        EXPECT_FALSE(process_alive(client[0])) << "sftp outlived the run";
    }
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

    write_batch("get /nonexistent/file\\n");
    struct {
        const char* name;
        std::string config;
        int status;
    } cases[] = {
        {"failing batch command", server->config(), 1},
        {"refused connection", refused, 255},
        {"failed login", wrong_key, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run("\"$CUTOFFRUN\" -30 -F" + c.config + " -b" + path("batch") + " loopback");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("killing sftp"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 20);
        EXPECT_FALSE(exists("errorlogs"));
    }
}

TEST_F(OpenSsh, StalledSubsystemIsCutOff) {
    auto server = start_server("stall");
    write_batch("ls\\n");
    run_result r = run_noting_client("-3 -F" + server->config() + " -b" + path("batch") + " loopback");
    expect_cut_off(r, 3);
    // The transport sftp started is not signalled and waits on the live
    // session: it ends only when the server ends the session.
    std::vector<pid_t> transports = leftover_transports();
    EXPECT_EQ(transports.size(), 1u);
    double gone = seconds_until_gone(transports, 3);
    RecordProperty("transport_seconds_after_cutoff", gone < 0 ? "still running after 3 s" : std::to_string(gone));
    kill_all(transports);
}

TEST_F(OpenSsh, ServerThatNeverSendsItsBannerIsCutOff) {
    silent_listener silent;
    ASSERT_GT(silent.port(), 0);
    std::string config = config_for_port("silent", silent.port());
    write_batch("ls\\n");
    run_result r = run_noting_client("-2 -F" + config + " -b" + path("batch") + " loopback");
    expect_cut_off(r, 2);
    std::vector<pid_t> transports = leftover_transports();
    EXPECT_EQ(transports.size(), 1u);
    kill_all(transports);
}

// sftp's own ConnectTimeout also bounds the banner exchange: the transport
// left behind ends by itself, and a limit longer than it is never reached.
TEST_F(OpenSsh, ConnectTimeoutBoundsTheLeftoverTransport) {
    silent_listener silent;
    std::string config = config_for_port("silent", silent.port());
    write_batch("ls\\n");

    run_result cut = run_noting_client("-1 -oConnectTimeout=3 -F" + config + " -b" + path("batch") + " loopback");
    expect_cut_off(cut, 1);
    std::vector<pid_t> transports = leftover_transports();
    double gone = seconds_until_gone(transports, 10);
    EXPECT_GE(gone, 0) << "the transport did not end by itself";
    RecordProperty("transport_seconds_after_cutoff", std::to_string(gone));
    kill_all(transports);

    run_result r = run("rm errorlogs; \"$CUTOFFRUN\" -10 -oConnectTimeout=1 -F" + config + " -b" + path("batch") +
                       " loopback");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 5);
    EXPECT_FALSE(exists("errorlogs"));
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
}

}  // namespace
