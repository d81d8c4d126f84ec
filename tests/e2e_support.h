// Running the built program the way a script would: through /bin/sh, in a
// fresh working directory, with the stand-in sftp first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

// How long past its limit a cut-off run may take on a saturated machine:
// the record (its helpers and three shells, one of them a ps over every
// process) and the kill, each process waiting its turn for a CPU.
inline constexpr double CUTOFF_MARGIN_S = 2.0;

struct run_result {
    int status = -1;  // exit code, or 128 + signal as a shell reports it
    bool timed_out = false;
    double seconds = 0;
    std::string out;
    std::string err;
};

struct incident_record {
    std::string stamp;
    std::vector<std::string> listing;

    // True when one of the listed ps lines is that of process `pid`.
    bool lists(pid_t pid) const;
};

// The program the runs start: this build's, or the one CUTOFFRUN_UNDER_TEST
// names (an absolute path; a build for another machine, which the kernel
// runs through binfmt_misc and an emulator).
std::string program_under_test();
// `text` as one word of a shell command line, whatever it holds.
std::string shell_quoted(const std::string& text);
// A shell command line that runs `command` where no cgroup v2 hierarchy is
// to be seen (as root, /sys/fs/cgroup covered in a mount namespace of its
// own), so that the walk alone ends the run, as in a sandbox or for a user
// to whom no cgroup is delegated.
std::string without_run_cgroup(const std::string& command);
// The cgroup v2 path /proc gives for `pid` ("self" for this process).
std::string cgroup_of(const std::string& pid);
std::vector<std::string> split_lines(const std::string& text);
std::vector<std::string> split_nul(const std::string& text);
std::string read_text(const std::string& path);
// In a child between fork and exec: closes every descriptor from `lowest`
// up. close_range where the C library has it (glibc 2.34 and later) and the
// kernel takes it; else one by one up to the soft descriptor limit.
void close_descriptors_from(int lowest);
bool file_exists(const std::string& path);
// True while the process exists and has not yet become a zombie whose
// threads have all ended.
bool process_alive(pid_t pid);
// Splits errorlogs into records; fails the test on a malformed line.
std::vector<incident_record> parse_incident_log(const std::string& text);
// The time stamp format of errorlogs: YYYYDDD HH:MM:SSZ.
bool is_incident_stamp(const std::string& line);
// The PID column of a `ps` line.
pid_t listed_pid(const std::string& ps_line);
// The command name of a process, as `ps` shows it.
std::string process_name(pid_t pid);
// Live processes whose command line contains `text`.
std::vector<pid_t> processes_mentioning(const std::string& text);
// Live processes whose working directory is `dir` or lies under it.
std::vector<pid_t> processes_working_under(const std::string& dir);
// Waits up to `limit` seconds for every given process to end; returns the
// seconds it took, or -1 when one still runs.
double seconds_until_gone(const std::vector<pid_t>& pids, double limit);
// What a failure says of a process: pid, name, parent, session, state and
// start (seconds after boot), or that it is gone.
std::string describe_process(pid_t pid);
// The live ones among `pids`, described and joined, or "none".
std::string describe_processes(const std::vector<pid_t>& pids);
// Seconds after boot at which the process started, or -1.
double started_after_boot(pid_t pid);
// Live processes of a process group.
std::vector<pid_t> process_group(pid_t pgid);
// Live processes, other than `pids`, that hold a pipe one of `pids` holds:
// what keeps a reader from seeing the end of its input.
std::vector<pid_t> also_holding_their_pipes(const std::vector<pid_t>& pids);

// The wait status of `pid`, a child of this process, once it has ended; past
// `limit_s` the test fails, saying it gave up waiting for `what`, and the
// child is killed and reaped (its status is then the kill's).
int await_child(pid_t pid, double limit_s, const std::string& what);

struct command_result {
    int status = -1;  // exit code, or 128 + signal
    bool timed_out = false;
    std::string output;  // standard output and standard error
};

// Runs `command` with sh -c in a process group of its own, its standard
// input /dev/null, and waits for it and the end of its output at most
// `limit_s` seconds; then kills the group. A test failure says so, with
// what was still running and what still held the output.
command_result run_bounded(const std::string& command, double limit_s);

// Undo commands (shell) for what a fixture set up outside the test process:
// should the test process die before it undoes them itself (ctest kills it
// with SIGKILL at its timeout), the test's watchdog runs them, last first,
// each for at most UNDO_LIMIT_S. Forgotten once the fixture has undone it.
inline constexpr int UNDO_LIMIT_S = 20;
int remember_undo(const std::string& command);
void forget_undo(int handle);

// A small ext4 file system on a loop device, mounted at `dir` (root only),
// which a test freezes to make it behave as a hung one (a hard NFS mount
// whose server is gone). Undone on every path: the destructor thaws,
// unmounts and removes it, and the test's watchdog does the same should the
// test process itself be killed.
class loop_file_system {
public:
    explicit loop_file_system(std::string dir);
    ~loop_file_system();
    loop_file_system(const loop_file_system&) = delete;
    loop_file_system& operator=(const loop_file_system&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& dir() const { return dir_; }
    bool freeze();
    bool thaw();  // false when it was not frozen

private:
    std::string dir_;
    std::string image_;
    int undo_ = -1;
    bool mounted_ = false;
};

// A file system that stops answering on demand (tests/hung_fs.c over FUSE,
// root only), mounted at `dir`: while hung, lookups, stat, reads and writes
// all wait, as on a hard NFS mount whose server is gone. Undone on every
// path: the destructor lets it answer, unmounts it and ends its daemon,
// and the test's watchdog does the same should the test process itself be
// killed.
class hanging_file_system {
public:
    explicit hanging_file_system(std::string dir);
    ~hanging_file_system();
    hanging_file_system(const hanging_file_system&) = delete;
    hanging_file_system& operator=(const hanging_file_system&) = delete;

    // Why it cannot be used here, or empty.
    static std::string unavailable();
    bool mounted() const { return mounted_; }
    // The file whose presence hangs it: a run's own script creates it, at
    // the moment it chooses.
    std::string hang_flag() const { return control_ + "/hang"; }
    // The file whose presence, while it hangs, leaves interrupts unanswered:
    // a process waiting on it cannot be killed.
    std::string deaf_flag() const { return control_ + "/deaf"; }
    bool answer();

private:
    std::string dir_, backing_, control_;
    pid_t daemon_ = -1;
    int undo_ = -1;
    bool mounted_ = false;
};

class E2ETest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs `script` with sh -c in work(). The script finds the program in
    // $CUTOFFRUN and the fixture scripts in $FIXTURES, and waits through
    // `await` (fixtures/await.sh), whose giving up fails the test. Everything
    // the run started is killed after timeout_s; the failure then says what
    // was awaited (by default "the run still had not ended"), what of the
    // run still ran and what else held its pipes.
    run_result run(const std::string& script, double timeout_s = 60, const std::string& awaited = "");

    const std::string& work() const { return work_; }
    std::string path(const std::string& relative) const { return work_ + "/" + relative; }
    std::string read(const std::string& relative) const { return read_text(path(relative)); }
    bool exists(const std::string& relative) const { return file_exists(path(relative)); }
    std::vector<pid_t> read_pids(const std::string& relative) const;
    // Seconds between two times a fixture noted (date +%s%N).
    double seconds_between(const std::string& from, const std::string& to) const;

    // Processes whose working directory lies in this test's folder.
    std::vector<pid_t> leftovers() const;

    // Off: runs find the system's own sftp instead of the stand-in.
    bool use_stand_in_ = true;
    // The program and the folder of the stand-in that runs use; see
    // use_world_readable_copies.
    std::string program_ = program_under_test();
    std::string stub_dir_ = STUB_DIR;

    // Runs use copies of the program and the stand-in in a folder that
    // every uid can read and run, whatever the build tree's own folders
    // allow (a checkout in /root is mode 0700).
    void use_world_readable_copies();

    std::string root_;
    std::string work_;

private:
    // In a session of its own, not a child of the test process (ctest ends
    // a timed-out test with its children): once the test process has died
    // without its TearDown, it runs the undo commands, kills what works in
    // the test's folder and removes the folder.
    pid_t watchdog_ = -1;
};
