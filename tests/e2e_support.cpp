#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

std::string program_under_test() {
    const char* other = std::getenv("CUTOFFRUN_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : CUTOFFRUN_BIN;
}

void close_descriptors_from(int lowest) {
#if CUTOFFRUN_HAVE_CLOSE_RANGE
    if (close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
#endif
    rlimit limit{};
    const long highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<long>(limit.rlim_cur)
                             : 1L << 20;
    for (long fd = lowest; fd < highest; ++fd) close(static_cast<int>(fd));
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    return parts;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool process_alive(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool is_incident_stamp(const std::string& line) {
    static const std::regex stamp(R"(\d{4}(00[1-9]|0[1-9]\d|[12]\d\d|3[0-5]\d|36[0-6]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\dZ)");
    return std::regex_match(line, stamp);
}

std::string process_name(pid_t pid) {
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        std::string cmdline = read_text(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.find(text) != std::string::npos && process_alive(pid)) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

double seconds_until_gone(const std::vector<pid_t>& pids, double limit) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool any = false;
        for (pid_t pid : pids) any |= process_alive(pid);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!any) return elapsed;
        if (elapsed > limit) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

pid_t listed_pid(const std::string& ps_line) { return static_cast<pid_t>(std::atoi(ps_line.c_str())); }

bool incident_record::lists(pid_t pid) const {
    for (const std::string& line : listing)
        if (listed_pid(line) == pid) return true;
    return false;
}

std::vector<incident_record> parse_incident_log(const std::string& text) {
    std::vector<incident_record> records;
    bool open = false;
    for (const std::string& line : split_lines(text)) {
        if (!open) {
            EXPECT_TRUE(is_incident_stamp(line)) << "expected a time stamp, got: " << line;
            records.push_back({line, {}});
            open = true;
        } else if (line == "KILLING FTP") {
            open = false;
        } else {
            EXPECT_NE(line.find("sftp"), std::string::npos) << "listing line without sftp: " << line;
            records.back().listing.push_back(line);
        }
    }
    EXPECT_FALSE(open) << "the last record has no KILLING FTP line";
    return records;
}

namespace {

// Unmounts a file system that has just been let go: what was stuck on it
// needs a moment to finish. Lazily after 10 s.
void unmount(const std::string& dir) {
    for (int i = 0; i < 100; ++i) {
        if (std::system(("umount '" + dir + "' 2>/dev/null").c_str()) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(std::system(("umount -l '" + dir + "'").c_str()), 0);
}

}  // namespace

loop_file_system::loop_file_system(std::string dir) : dir_(std::move(dir)), image_(dir_ + ".img") {
    // The watchdog first: from here on, whatever happens to this process,
    // nothing stays frozen or mounted.
    watchdog_ = fork();
    if (watchdog_ == 0) {
        setsid();
        if (chdir("/") != 0) _exit(1);
        const std::string undo = "sleep " + std::to_string(WATCHDOG_S) +
                                 "; fsfreeze -u \"$1\"; umount \"$1\" || umount -l \"$1\"; rm -rf \"$1\" \"$2\"";
        execl("/bin/sh", "sh", "-c", undo.c_str(), "sh", dir_.c_str(), image_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    mounted_ = std::system(("truncate -s 32M '" + image_ + "' && mkfs.ext4 -q -F '" + image_ + "' && mkdir -p '" +
                            dir_ + "' && mount -o loop '" + image_ + "' '" + dir_ + "' && chmod 0777 '" + dir_ + "'")
                               .c_str()) == 0;
}

bool loop_file_system::freeze() { return std::system(("fsfreeze -f '" + dir_ + "'").c_str()) == 0; }

bool loop_file_system::thaw() { return std::system(("fsfreeze -u '" + dir_ + "' 2>/dev/null").c_str()) == 0; }

loop_file_system::~loop_file_system() {
    thaw();
    if (mounted_) unmount(dir_);
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "' '" + image_ + "'").c_str()), 0);
    if (watchdog_ > 0) {
        killpg(watchdog_, SIGKILL);
        waitpid(watchdog_, nullptr, 0);
    }
}

std::string hanging_file_system::unavailable() {
    if (geteuid() != 0) return "needs root: mounts a FUSE file system";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (access(HUNG_FS, X_OK) != 0) return "hung_fs was not built (libfuse3-dev missing)";
    return "";
}

hanging_file_system::hanging_file_system(std::string dir)
    : dir_(std::move(dir)), backing_(dir_ + ".backing"), control_(dir_ + ".control") {
    for (const std::string& d : {dir_, backing_, control_}) mkdir(d.c_str(), 0777);
    chmod(backing_.c_str(), 0777);
    daemon_ = fork();
    if (daemon_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        close_descriptors_from(3);
        execl(HUNG_FS, "hung_fs", backing_.c_str(), dir_.c_str(), control_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // From here on, whatever happens to this process, nothing stays hung
    // or mounted.
    watchdog_ = fork();
    if (watchdog_ == 0) {
        setsid();
        if (chdir("/") != 0) _exit(1);
        const std::string undo = "sleep " + std::to_string(WATCHDOG_S) + "; rm -f \"$2/hang\"; kill -9 " +
                                 std::to_string(daemon_) + "; umount -l \"$1\"";
        execl("/bin/sh", "sh", "-c", undo.c_str(), "sh", dir_.c_str(), control_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && !mounted_; ++i) {
        mounted_ = read_text("/proc/self/mounts").find(" " + dir_ + " fuse") != std::string::npos;
        if (!mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool hanging_file_system::answer() { return std::remove(hang_flag().c_str()) == 0; }

hanging_file_system::~hanging_file_system() {
    answer();
    // It must outlive what it is for: processes killed while they wait on it.
    if (daemon_ > 0 && mounted_) {
        int status = 0;
        EXPECT_EQ(waitpid(daemon_, &status, WNOHANG), 0) << "hung_fs ended, status " << status;
    }
    if (mounted_) unmount(dir_);
    if (daemon_ > 0) {
        kill(daemon_, SIGKILL);
        waitpid(daemon_, nullptr, 0);
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "' '" + backing_ + "' '" + control_ + "'").c_str()), 0);
    if (watchdog_ > 0) {
        killpg(watchdog_, SIGKILL);
        waitpid(watchdog_, nullptr, 0);
    }
}

void E2ETest::SetUp() {
    char pattern[] = "/tmp/cutoffrun-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    work_ = root_ + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    // A wrong name would otherwise fail every run with a shell's 127.
    ASSERT_TRUE(program_.front() == '/' && access(program_.c_str(), X_OK) == 0) << "no program to run at " << program_;
}

void E2ETest::use_world_readable_copies() {
    std::string bin = root_ + "/bin";
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("cp '" + program_ + "' '" + stub_dir_ + "/sftp' '" + bin + "/' && chmod 0755 '" + bin +
                           "/cutoffrun' '" + bin + "/sftp'")
                              .c_str()),
              0);
    program_ = bin + "/cutoffrun";
    stub_dir_ = bin;
}

std::vector<pid_t> E2ETest::leftovers() const {
    std::vector<pid_t> found;
    // Without a folder (SetUp failed first) every process would match.
    if (root_.empty()) return found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        char cwd[4096];
        std::string link = std::string("/proc/") + entry->d_name + "/cwd";
        ssize_t size = readlink(link.c_str(), cwd, sizeof cwd - 1);
        if (size <= 0) continue;
        cwd[size] = '\0';
        if (std::strncmp(cwd, root_.c_str(), root_.size()) == 0 && process_alive(pid))
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

void E2ETest::TearDown() {
    std::vector<pid_t> left = leftovers();
    for (pid_t pid : left) {
        ADD_FAILURE() << "process left running: " << pid << " "
                      << read_text("/proc/" + std::to_string(pid) + "/cmdline");
        kill(pid, SIGKILL);
    }
    if (!root_.empty() && !HasFailure()) {
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
}

std::vector<pid_t> E2ETest::read_pids(const std::string& relative) const {
    std::vector<pid_t> pids;
    for (const std::string& line : split_lines(read(relative))) pids.push_back(std::atoi(line.c_str()));
    return pids;
}

double E2ETest::seconds_between(const std::string& from, const std::string& to) const {
    return (std::stoll(read(to)) - std::stoll(read(from))) / 1e9;
}

std::vector<std::string> E2ETest::scratch_dirs_of_run() const {
    std::vector<std::string> found;
    // The pid alone may be an earlier run's, whose directory another test left.
    const std::string prefix = "cutoffrun-" + std::to_string(std::stoi(read("sup"))) + "-" +
                               std::to_string(std::stoll(read("sup-start"))) + "-";
    for (const std::string& place : {std::string("/dev/shm"), std::string("/tmp"), work_}) {
        DIR* dir = opendir(place.c_str());
        if (!dir) continue;
        while (dirent* entry = readdir(dir))
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
                found.push_back(place + "/" + entry->d_name);
        closedir(dir);
    }
    return found;
}

run_result E2ETest::run(const std::string& script, double timeout_s) {
    run_result result;
    std::string out_path = root_ + "/stdout";
    std::string err_path = root_ + "/stderr";
    std::string search_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    if (use_stand_in_) search_path = stub_dir_ + ":" + search_path;

    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(work_.c_str()) != 0) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close_descriptors_from(3);  // the program gets what a script's shell gives: 0, 1, 2
        setenv("PATH", search_path.c_str(), 1);
        setenv("CUTOFFRUN", program_.c_str(), 1);
        setenv("STUB_DIR", stub_dir_.c_str(), 1);
        setenv("SCRIPTS_DIR", SCRIPTS_DIR, 1);
        setenv("FIXTURES", FIXTURES_DIR, 1);
        setenv("HUNG_FS_BIN", HUNG_FS, 1);
        for (const char* name : {"FAKE_SFTP", "FAKE_SFTP_ARGV", "FAKE_SFTP_PID", "FAKE_SFTP_REPORT", "FAKE_SFTP_HELPER"})
            unsetenv(name);
        // A script's shell as a login starts it, whatever the test runner
        // left ignored or blocked: a background job ignores SIGINT and
        // SIGQUIT, which the program would then rightly keep ignored.
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGXFSZ, SIGCHLD}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed.count() > timeout_s) {
            result.timed_out = true;
            killpg(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    EXPECT_FALSE(result.timed_out) << "run did not finish in " << timeout_s << " s: " << script;
    return result;
}
