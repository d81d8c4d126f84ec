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
std::vector<std::string> split_lines(const std::string& text);
std::vector<std::string> split_nul(const std::string& text);
std::string read_text(const std::string& path);
// In a child between fork and exec: closes every descriptor from `lowest`
// up. close_range where the C library has it (glibc 2.34 and later) and the
// kernel takes it; else one by one up to the soft descriptor limit.
void close_descriptors_from(int lowest);
bool file_exists(const std::string& path);
// True while the process exists and has not yet become a zombie.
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
// Waits up to `limit` seconds for every given process to end; returns the
// seconds it took, or -1 when one still runs.
double seconds_until_gone(const std::vector<pid_t>& pids, double limit);

// A small ext4 file system on a loop device, mounted at `dir` (root only),
// which a test freezes to make it behave as a hung one (a hard NFS mount
// whose server is gone). Undone on every path: the destructor thaws,
// unmounts and removes it, and a watchdog in a session of its own does the
// same after WATCHDOG_S, should the test process itself be killed.
class loop_file_system {
public:
    static constexpr int WATCHDOG_S = 150;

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
    pid_t watchdog_ = -1;
    bool mounted_ = false;
};

// A file system that stops answering on demand (tests/hung_fs.c over FUSE,
// root only), mounted at `dir`: while hung, lookups, stat, reads and writes
// all wait, as on a hard NFS mount whose server is gone. Undone on every
// path: the destructor lets it answer, unmounts it and ends its daemon,
// and a watchdog in a session of its own does the same after WATCHDOG_S,
// should the test process itself be killed.
class hanging_file_system {
public:
    static constexpr int WATCHDOG_S = 150;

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
    pid_t watchdog_ = -1;
    bool mounted_ = false;
};

class E2ETest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs `script` with sh -c in work(). The script finds the program in
    // $CUTOFFRUN and the fixture scripts in $FIXTURES. Everything the run
    // started is killed after timeout_s.
    run_result run(const std::string& script, double timeout_s = 60);

    const std::string& work() const { return work_; }
    std::string path(const std::string& relative) const { return work_ + "/" + relative; }
    std::string read(const std::string& relative) const { return read_text(path(relative)); }
    bool exists(const std::string& relative) const { return file_exists(path(relative)); }
    std::vector<pid_t> read_pids(const std::string& relative) const;
    // Seconds between two times a fixture noted (date +%s%N).
    double seconds_between(const std::string& from, const std::string& to) const;
    // The scratch directories, in any place, of the supervisor whose pid and
    // start time a fixture noted in sup and sup-start.
    std::vector<std::string> scratch_dirs_of_run() const;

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
};
