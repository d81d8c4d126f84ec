#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

std::string without_run_cgroup(const std::string& command) {
    if (geteuid() != 0) return command;  // no cgroup is this user's to make one in
    return "unshare -m sh -c " + shell_quoted("mount -t tmpfs none /sys/fs/cgroup && " + command);
}

std::string cgroup_of(const std::string& pid) {
    for (const std::string& line : split_lines(read_text("/proc/" + pid + "/cgroup")))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return "";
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
    // Read apart from the program's own parser, which this judges.
    const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    static const std::regex state_line("\nState:\\s*(\\S)"), threads_line("\nThreads:\\s*(\\d+)");
    std::smatch state, threads;
    if (!std::regex_search(status, state, state_line)) return false;
    if (state[1] != "Z" && state[1] != "X") return true;
    // A leader whose main thread has ended shows Z while another thread runs.
    return std::regex_search(status, threads, threads_line) && std::stoi(threads[1]) > 1;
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

namespace {

// The fields of /proc/PID/stat after the command name, from the state on.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return {};
    std::vector<std::string> fields;
    std::istringstream in(stat.substr(paren + 1));
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

}  // namespace

double started_after_boot(pid_t pid) {
    std::vector<std::string> fields = stat_fields(pid);
    // The start time is field 22 of the line, the 20th after the name.
    if (fields.size() < 20) return -1;
    return std::stod(fields[19]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string describe_process(pid_t pid) {
    std::vector<std::string> fields = stat_fields(pid);
    if (fields.size() < 20) return std::to_string(pid) + " (gone)";
    std::ostringstream text;
    text << pid << " " << process_name(pid) << " (parent " << fields[1] << ", session " << fields[3] << ", state "
         << fields[0] << ", started " << started_after_boot(pid) << " s after boot)";
    return text.str();
}

std::string describe_processes(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids)
        if (process_alive(pid)) text += (text.empty() ? "" : "; ") + describe_process(pid);
    return text.empty() ? "none" : text;
}

namespace {

// Every pid /proc lists now.
std::vector<pid_t> listed_pids() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

}  // namespace

std::vector<pid_t> process_group(pid_t pgid) {
    std::vector<pid_t> found;
    for (pid_t pid : listed_pids()) {
        std::vector<std::string> fields = stat_fields(pid);
        if (fields.size() > 2 && std::atoi(fields[2].c_str()) == pgid && process_alive(pid)) found.push_back(pid);
    }
    return found;
}

namespace {

// The pipes a process holds open, as their /proc links name them.
std::vector<std::string> pipes_of(pid_t pid) {
    std::vector<std::string> pipes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) return pipes;
    while (dirent* entry = readdir(fds)) {
        char target[256];
        ssize_t size = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (size <= 0) continue;
        target[size] = '\0';
        if (std::strncmp(target, "pipe:", 5) == 0) pipes.emplace_back(target);
    }
    closedir(fds);
    return pipes;
}

}  // namespace

std::vector<pid_t> also_holding_their_pipes(const std::vector<pid_t>& pids) {
    std::vector<std::string> theirs;
    for (pid_t pid : pids)
        for (const std::string& pipe : pipes_of(pid)) theirs.push_back(pipe);
    std::vector<pid_t> found;
    if (theirs.empty()) return found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == getpid() || std::find(pids.begin(), pids.end(), pid) != pids.end()) continue;
        for (const std::string& pipe : pipes_of(pid))
            if (std::find(theirs.begin(), theirs.end(), pipe) != theirs.end()) {
                if (process_alive(pid)) found.push_back(pid);
                break;
            }
    }
    closedir(proc);
    return found;
}

int await_child(pid_t pid, double limit_s, const std::string& what) {
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() - started > std::chrono::duration<double>(limit_s)) {
            ADD_FAILURE() << "gave up waiting for " << what << " after " << limit_s << " s: " << describe_process(pid);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

command_result run_bounded(const std::string& command, double limit_s) {
    command_result result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for: " << command;
        return result;
    }
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot fork for: " << command;
        return result;
    }
    setpgid(pid, pid);
    int status = 0;
    bool ended = false, output_ended = false;
    for (;;) {
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
        if (ended && output_ended) break;
        double left = limit_s - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (left <= 0) {
            result.timed_out = true;
            std::vector<pid_t> group = process_group(pid);
            ADD_FAILURE() << command << (ended ? ": its output still had not ended after " : ": still running after ")
                          << limit_s << " s; still running in it: " << describe_processes(group)
                          << "; its pipes are held as well by: " << describe_processes(also_holding_their_pipes(group))
                          << "\nits output so far:\n" << result.output;
            killpg(pid, SIGKILL);
            if (!ended) waitpid(pid, &status, 0);
            break;
        }
        if (output_ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::min(left, 0.05) * 1000) + 1) > 0) {
            char buffer[4096];
            ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got > 0)
                result.output.append(buffer, static_cast<size_t>(got));
            else if (got == 0)
                output_ended = true;
        }
    }
    close(out[0]);
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

namespace {

// The write end is held by this process alone: close-on-exec, and closed in
// every child forked here. So the read end comes to its end of file exactly
// when this process has died, however it died.
int lifeline_write_end = -1;

void close_lifeline_in_child() {
    if (lifeline_write_end >= 0) close(lifeline_write_end);
}

int lifeline() {
    static const int read_end = [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        lifeline_write_end = fds[1];
        pthread_atfork(nullptr, nullptr, close_lifeline_in_child);
        return fds[0];
    }();
    return read_end;
}

// Starts `script` with bash in a session of its own, no child of this
// process, in /, its standard input the lifeline and nothing else open but
// /dev/null; `args` become $1, $2 ... Returns the process group to kill it
// by, or -1.
pid_t start_watchdog(const std::string& script, const std::vector<std::string>& args) {
    const int read_end = lifeline();
    if (read_end < 0) return -1;
    std::vector<const char*> argv{"bash", "-c", script.c_str(), "watchdog"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // Listed here: the child only closes them.
    std::vector<int> open_fds;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.') open_fds.push_back(std::atoi(entry->d_name));
        closedir(fds);
    }
    pid_t leader = fork();
    if (leader == 0) {
        setsid();
        if (fork() != 0) _exit(0);
        int null = open("/dev/null", O_RDWR);
        dup2(read_end, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd : open_fds)
            if (fd > 2) close(fd);
        if (null > 2) close(null);
        if (chdir("/") != 0) _exit(126);
        execv("/bin/bash", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    if (leader < 0) return -1;
    waitpid(leader, nullptr, 0);
    return leader;
}

// The undo commands of the fixtures alive now, and the file the watchdog
// reads them from (one a line); none outside an E2ETest.
struct undo_entry {
    int handle;
    std::string command;
};
std::vector<undo_entry> undo_entries;
std::string undo_file;
int undo_handles = 0;

void save_undo() {
    if (undo_file.empty()) return;
    const std::string next = undo_file + ".next";
    {
        std::ofstream out(next, std::ios::trunc);
        for (const undo_entry& entry : undo_entries) out << entry.command << "\n";
    }
    EXPECT_EQ(std::rename(next.c_str(), undo_file.c_str()), 0) << "the undo commands were not saved";
}

// Waits for the end of the lifeline, then undoes what the fixtures left,
// last first; kills what works in the test's folder ($1) and removes it,
// after what is still mounted under it, without entering another file
// system. $2 is the file of undo commands.
const char* const TEST_WATCHDOG = R"(
read -r _ || :
cd / || exit 1
if [ -f "$2" ]; then
  tac "$2" | while IFS= read -r undo; do
    timeout -s KILL "$3" bash -c "$undo" </dev/null >/dev/null 2>&1
  done
fi
for _ in $(seq 1 50); do
  left=$(find /proc/[0-9]*/cwd -maxdepth 0 \( -lname "$1" -o -lname "$1/*" \) -printf '%h
' 2>/dev/null | cut -d/ -f3)
  [ -n "$left" ] || break
  kill -KILL $left 2>/dev/null
  sleep 0.1
done
mounted=$(while read -r _ at _; do case $at in "$1"/*) echo "$at" ;; esac; done < /proc/self/mounts | sort -r)
for at in $mounted; do fsfreeze -u "$at"; umount "$at" || umount -l "$at"; done 2>/dev/null
rm -rf --one-file-system "$1"
)";

}  // namespace

int remember_undo(const std::string& command) {
    undo_entries.push_back({++undo_handles, command});
    save_undo();
    return undo_handles;
}

void forget_undo(int handle) {
    std::erase_if(undo_entries, [handle](const undo_entry& entry) { return entry.handle == handle; });
    save_undo();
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
    // The undo first: from here on, whatever happens to this process,
    // nothing stays frozen or mounted.
    const std::string d = shell_quoted(dir_);
    undo_ = remember_undo("fsfreeze -u " + d + "; umount " + d + " || umount -l " + d + "; rm -rf " + d + " " +
                          shell_quoted(image_));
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
    forget_undo(undo_);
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
    // or mounted. The daemon's pid is taken as its own only while it names
    // the control folder.
    const std::string pid = std::to_string(daemon_);
    undo_ = remember_undo("rm -f " + shell_quoted(hang_flag()) + "; grep -qF " + shell_quoted(control_) + " /proc/" +
                          pid + "/cmdline && kill -9 " + pid + "; umount -l " + shell_quoted(dir_));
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
    forget_undo(undo_);
}

void E2ETest::SetUp() {
    char pattern[] = "/tmp/cutoffrun-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    undo_file = root_ + "/undo";
    save_undo();
    watchdog_ = start_watchdog(TEST_WATCHDOG, {root_, undo_file, std::to_string(UNDO_LIMIT_S)});
    ASSERT_GT(watchdog_, 0) << "no watchdog for " << root_;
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
    // Without a folder (SetUp failed first) every process would match.
    if (root_.empty()) return {};
    return processes_working_under(root_);
}

std::vector<pid_t> processes_working_under(const std::string& dir) {
    std::vector<pid_t> found;
    for (pid_t pid : listed_pids()) {
        char cwd[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        ssize_t size = readlink(link.c_str(), cwd, sizeof cwd - 1);
        if (size <= 0) continue;
        cwd[size] = '\0';
        // A removed directory reads as "DIR (deleted)".
        const char after = cwd[std::min(static_cast<size_t>(size), dir.size())];
        if (std::strncmp(cwd, dir.c_str(), dir.size()) == 0 && (after == '\0' || after == '/' || after == ' ') &&
            process_alive(pid))
            found.push_back(pid);
    }
    return found;
}

void E2ETest::TearDown() {
    std::vector<pid_t> left = leftovers();
    for (pid_t pid : left) {
        ADD_FAILURE() << "process left running: " << pid << " "
                      << read_text("/proc/" + std::to_string(pid) + "/cmdline");
        kill(pid, SIGKILL);
    }
    // A failed test's folder is kept for a look only when asked for: runs
    // on a loaded machine that fail by a bound would fill /tmp.
    const char* keep = std::getenv("CUTOFFRUN_KEEP_FAILED");
    if (!root_.empty() && HasFailure() && keep != nullptr && *keep != '\0') {
        std::printf("kept the folder of the failed test: %s\n", root_.c_str());
    } else if (!root_.empty()) {
        EXPECT_EQ(std::system(("rm -rf --one-file-system '" + root_ + "'").c_str()), 0);
    }
    if (watchdog_ > 0) killpg(watchdog_, SIGKILL);
    undo_entries.clear();
    undo_file.clear();
}

std::vector<pid_t> E2ETest::read_pids(const std::string& relative) const {
    std::vector<pid_t> pids;
    for (const std::string& line : split_lines(read(relative))) pids.push_back(std::atoi(line.c_str()));
    return pids;
}

double E2ETest::seconds_between(const std::string& from, const std::string& to) const {
    return (std::stoll(read(to)) - std::stoll(read(from))) / 1e9;
}

run_result E2ETest::run(const std::string& script, double timeout_s, const std::string& awaited) {
    run_result result;
    std::string out_path = root_ + "/stdout";
    std::string err_path = root_ + "/stderr";
    std::string search_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    if (use_stand_in_) search_path = stub_dir_ + ":" + search_path;

    // Built before the fork: the child only execs.
    const std::string with_await = ". \"$FIXTURES/await.sh\"\n" + script;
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
        execl("/bin/sh", "sh", "-c", with_await.c_str(), static_cast<char*>(nullptr));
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
            std::vector<pid_t> group = process_group(pid);
            ADD_FAILURE() << (awaited.empty() ? "the run still had not ended" : awaited) << " after " << timeout_s
                          << " s; still running in the run: " << describe_processes(group)
                          << "; still holding its pipes as well: " << describe_processes(also_holding_their_pipes(group))
                          << "\nthe run: " << script;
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
    for (const std::string& line : split_lines(result.err))
        if (line.rfind("gave up waiting for ", 0) == 0) ADD_FAILURE() << line << "\nthe run: " << script;
    return result;
}
