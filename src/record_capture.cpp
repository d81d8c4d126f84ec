#include "record_capture.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "helper.h"
#include "path_probe.h"
#include "proc_files.h"
#include "process_tree.h"
#include "process_wait.h"
#include "spawn.h"

extern char** environ;

namespace {

// The caller's environment with PATH as given ("PATH=value", or null to
// keep the caller's) and PWD as given, or none: the caller's PWD may name
// the working directory through a file system that does not answer (a
// hung /tmp above it), and a shell stats what PWD names; without one it
// asks the kernel, which knows its directory without the file system.
char** environment_with(char* path, char* pwd) {
    std::size_t count = 0;
    while (environ[count] != nullptr) ++count;
    char** env = static_cast<char**>(std::malloc((count + 3) * sizeof(char*)));
    if (env == nullptr) return nullptr;
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if ((path != nullptr && std::strncmp(environ[i], "PATH=", 5) == 0) || std::strncmp(environ[i], "PWD=", 4) == 0)
            continue;
        env[used++] = environ[i];
    }
    if (path != nullptr) env[used++] = path;
    if (pwd != nullptr) env[used++] = pwd;
    env[used] = nullptr;
    return env;
}

struct scratch_job {
    pid_t owner;
    shared_record* shared;
    const char* place;
};

// In a helper: makes the scratch directory under job.place, named for its
// owner; under MEMORY_SCRATCH_PLACE only when that is a memory file
// system. The owner's start time is read here, by another process: an
// emulator such as qemu-user makes up what a process reads of its own
// /proc entry.
int make_scratch_dir(void* arg) {
    const scratch_job& job = *static_cast<const scratch_job*>(arg);
    struct statfs fs;
    if (std::strcmp(job.place, MEMORY_SCRATCH_PLACE) == 0 &&
        (statfs(job.place, &fs) != 0 || (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC)))
        return 1;
    process_stat owner;
    const long long start = read_process_stat(job.owner, 0, owner) == 0 ? owner.start_ticks : 0;
    char name[SCRATCH_DIR_SIZE];
    std::snprintf(name, sizeof name, "%s/%s%d-%lld-%llu-XXXXXX", job.place, SCRATCH_PREFIX,
                  static_cast<int>(job.owner), start, own_pid_namespace());
    if (mkdtemp(name) == nullptr) return 1;
    std::memcpy(job.shared->scratch_dir, name, sizeof name);
    return 0;
}

// In a helper: reads the record the commands wrote in the scratch
// directory into the shared memory, then removes the directory.
int read_back(void* arg) {
    shared_record& shared = *static_cast<shared_record*>(arg);
    char log[SCRATCH_DIR_SIZE + 16];
    std::snprintf(log, sizeof log, "%s/%s", shared.scratch_dir, INCIDENT_LOG);
    const int fd = open(log, O_RDONLY | O_CLOEXEC);
    std::size_t used = 0;
    if (fd >= 0) {
        for (ssize_t got; used < RECORD_TEXT_LIMIT;) {
            got = read(fd, shared.text + used, RECORD_TEXT_LIMIT - used);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
        }
        close(fd);
    }
    shared.size = used;
    unlink(log);
    rmdir(shared.scratch_dir);
    return 0;
}

// Runs the three commands in `dir` (the working directory when null), each
// by its own deadline. True when one was cut short: ended at its deadline,
// or never started.
bool run_commands(const char* dir, char* const* envp, long long record_start, pid_t client, held_lines& notes) {
    bool cut_short = false;
    for (int index = 0; index < INCIDENT_COMMAND_COUNT; ++index) {
        const char* command = INCIDENT_COMMANDS[index];
        program_start shell;
        shell.file = "/bin/sh";
        shell.argv[0] = "sh";
        shell.argv[1] = "-c";
        shell.argv[2] = command;
        shell.envp = envp;
        shell.dir = dir;
        const long long now = monotonic_ms();
        const pid_t pid = start_program(shell);
        if (pid < 0) {
            hold_line(notes, "cannot run record command: %s: %s\n", command, std::strerror(errno));
            cut_short = true;
            continue;
        }
        const bool ended = wait_for_child(pid, {command_deadline_ms(record_start, index, INCIDENT_COMMAND_COUNT, now)});
        if (ended && waitpid(pid, nullptr, WNOHANG) == pid) continue;
        // The client is no part of it, even if it has just ended: the
        // cut-off's own walk reads it.
        end_process_tree(pid, client);  // reaps it, unless it is stuck in the kernel
        hold_line(notes, "record command did not finish in time and was ended: %s\n", command);
        cut_short = true;
    }
    return cut_short;
}

enum class scratch_outcome {
    taken,
    no_dir,      // the place made no directory (an error, no answer in time, no memory file system)
    failed,      // the commands ran there, but the record could not be read back whole in time
    no_maker,    // no process could be started to make the directory
    no_reader,   // the commands ran there, but no process could read it back
};

// Takes the record in a scratch directory under `place`, which `maker`
// (when it could be started) makes. `no_process` gets why a helper could
// not be started, which says nothing of the place. `helpers_done` bounds
// the helpers that come before the commands.
scratch_outcome capture_in(const char* place, captured_record& record, char* path, long long record_start,
                           deadline helpers_done, helper& maker, pid_t client, int& no_process) {
    int status = 0;
    if (maker.pid < 0) return record.shared != nullptr ? scratch_outcome::no_maker : scratch_outcome::no_dir;
    if (!await_helper(maker, TMP_TIME_LIMIT_MS, helpers_done, status) || status != 0) return scratch_outcome::no_dir;
    shared_record& shared = *record.shared;
    char pwd[SCRATCH_DIR_SIZE + 4];
    std::snprintf(pwd, sizeof pwd, "PWD=%s", shared.scratch_dir);
    char** env = environment_with(path, pwd);
    const bool cut_short = run_commands(shared.scratch_dir, env, record_start, client, record.notes);
    std::free(env);
    helper reader = start_helper(read_back, &shared);
    if (reader.pid < 0) {
        no_process = errno;
        if (!cut_short)
            hold_line(record.notes, "cannot start a process to read the record back from %s: %s; it is left in %s\n",
                      place, std::strerror(no_process), shared.scratch_dir);
        return scratch_outcome::no_reader;
    }
    if (!await_helper(reader, TMP_TIME_LIMIT_MS, deadline::in_ms(HELPER_LOAD_LIMIT_MS), status))
        return scratch_outcome::failed;  // the directory stays; a later cut-off sweeps it
    if (!use_scratch_record(cut_short, shared.text, shared.size)) return scratch_outcome::failed;
    record.text = shared.text;
    record.size = shared.size;
    return scratch_outcome::taken;
}

}  // namespace

void capture_record(captured_record& record, pid_t client) {
    const long long record_start = monotonic_ms();
    const deadline helpers_done{record_start + HELPER_LOAD_LIMIT_MS};
    void* area = mmap(nullptr, sizeof(shared_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    record.shared = area != MAP_FAILED ? static_cast<shared_record*>(area) : nullptr;
    // The first place's directory is made while the PATH entries are
    // looked at.
    scratch_job job{getpid(), record.shared, SCRATCH_PLACES[0]};
    helper maker;
    if (record.shared != nullptr) maker = start_helper(make_scratch_dir, &job);
    int no_process = maker.pid < 0 ? errno : 0;
    char* path = record.shared != nullptr ? answering_path(record.shared->path, helpers_done) : nullptr;
    scratch_outcome outcome = scratch_outcome::no_dir;
    for (const char* place : SCRATCH_PLACES) {
        if (place != job.place) {
            // Where the one before made no directory, nothing has run yet.
            job.place = place;
            maker = start_helper(make_scratch_dir, &job);
            if (maker.pid < 0) no_process = errno;
        }
        outcome = capture_in(place, record, path, record_start, helpers_done, maker, client, no_process);
        if (outcome != scratch_outcome::no_dir || record.shared == nullptr) break;
    }
    if (outcome != scratch_outcome::taken && outcome != scratch_outcome::no_reader) {
        // Full, read-only, out of inodes or not answering, or no process to
        // work there: the record goes to errorlogs here without the scratch
        // directory's guard against mixing.
        if (outcome == scratch_outcome::no_maker)
            hold_line(record.notes,
                      "cannot start a process to take the record under %s: %s; its commands ran in the working "
                      "directory\n",
                      job.place, std::strerror(no_process));
        else
            hold_line(record.notes, "%s could not take the record; its commands ran in the working directory\n",
                      job.place);
        char** env = environment_with(path, nullptr);
        run_commands(nullptr, env, record_start, client, record.notes);
        std::free(env);
    }
    std::free(path);
}
