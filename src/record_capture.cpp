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
    int place;  // its index in SCRATCH_PLACES
};

// What make_scratch_dir returns when MEMORY_SCRATCH_PLACE is no memory
// file system, or none that takes a directory: that place is for a
// machine that has one, and nothing is said of it.
constexpr int NOT_A_MEMORY_PLACE = 2;

// In a helper: makes the scratch directory under the job's place, named
// for its owner; under MEMORY_SCRATCH_PLACE only when that is a memory
// file system. The owner's start time is read here, by another process: an
// emulator such as qemu-user makes up what a process reads of its own
// /proc entry.
int make_scratch_dir(void* arg) {
    const scratch_job& job = *static_cast<const scratch_job*>(arg);
    const char* place = SCRATCH_PLACES[job.place];
    const bool memory = same_place(place, MEMORY_SCRATCH_PLACE);
    struct statfs fs;
    if (memory && (statfs(place, &fs) != 0 || (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC)))
        return NOT_A_MEMORY_PLACE;
    process_stat owner;
    const long long start = read_process_stat(job.owner, 0, owner) == 0 ? owner.start_ticks : 0;
    char name[SCRATCH_DIR_SIZE];
    std::snprintf(name, sizeof name, "%s/%s%d-%lld-%llu-XXXXXX", place, SCRATCH_PREFIX, static_cast<int>(job.owner),
                  start, own_pid_namespace());
    if (mkdtemp(name) == nullptr) return memory ? NOT_A_MEMORY_PLACE : 1;
    std::memcpy(job.shared->places[job.place].scratch_dir, name, sizeof name);
    return 0;
}

// In a helper: reads the record the commands wrote in the scratch
// directory into the shared memory, then removes the directory.
int read_back(void* arg) {
    shared_record::place_record& shared = *static_cast<shared_record::place_record*>(arg);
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
    not_there,   // no memory file system to use: nothing to say
    no_dir,      // the place made no directory: an error from it
    no_answer,   // the place did not answer in time; its helper is left to finish
    unread,      // the commands ran there, but the record was not read back in time; the reader is left to finish
    failed,      // the commands ran there, but the record read back was not whole
    no_maker,    // no process could be started to make the directory
    no_reader,   // the commands ran there, but no process could read it back
};

struct place_attempt {
    scratch_outcome outcome = scratch_outcome::not_there;
    helper maker;
    helper reader;
    int no_process = 0;  // why a helper could not be started, which says nothing of the place
};

// "under /tmp", "in the working directory".
void hold_where(held_lines& lines, const char* place) {
    if (same_place(place, WORKING_DIRECTORY_PLACE))
        hold_line(lines, "in the working directory");
    else
        hold_line(lines, "under %s", place);
}

const char* place_name(const char* place) {
    return same_place(place, WORKING_DIRECTORY_PLACE) ? "the working directory" : place;
}

// The helpers' bounds: those before the first commands are done by a
// deadline that comes before the first command's; once commands have run
// somewhere, whatever follows (reading back, later places' makers) shares
// one more.
struct helper_bounds {
    deadline before_commands;
    deadline after_commands;
    bool commands_ran = false;

    deadline for_makers() const { return commands_ran ? after_commands : before_commands; }
};

// Takes the record in a scratch directory under SCRATCH_PLACES[index],
// which `attempt.maker` (when it could be started) makes.
scratch_outcome capture_in(int index, captured_record& record, char* path, long long record_start,
                           helper_bounds& bounds, place_attempt& attempt, pid_t client) {
    const char* place = SCRATCH_PLACES[index];
    int status = 0;
    if (attempt.maker.pid < 0) return scratch_outcome::no_maker;
    // A place that answers late may yet be slow rather than hung: the maker
    // goes on, and whether it has finished by the end of the record says
    // which.
    if (!await_helper(attempt.maker, TMP_TIME_LIMIT_MS, bounds.for_makers(), status, nullptr, true))
        return scratch_outcome::no_answer;
    if (status == NOT_A_MEMORY_PLACE) return scratch_outcome::not_there;
    if (status != 0) return scratch_outcome::no_dir;
    shared_record::place_record& shared = record.shared->places[index];
    const char* dir = shared.scratch_dir;
    // A relative PWD means nothing to a shell: none, in the working directory.
    char pwd[SCRATCH_DIR_SIZE + 4];
    std::snprintf(pwd, sizeof pwd, "PWD=%s", dir);
    char** env = environment_with(path, dir[0] == '/' ? pwd : nullptr);
    const bool cut_short = run_commands(dir, env, record_start, client, record.notes);
    std::free(env);
    if (!bounds.commands_ran) bounds.after_commands = deadline::in_ms(HELPER_LOAD_LIMIT_MS);
    bounds.commands_ran = true;
    attempt.reader = start_helper(read_back, &shared, -1, same_place(place, WORKING_DIRECTORY_PLACE));
    if (attempt.reader.pid < 0) {
        attempt.no_process = errno;
        if (!cut_short)
            hold_line(record.notes, "cannot start a process to read the record back from %s: %s; it is left in %s\n",
                      place_name(place), std::strerror(attempt.no_process), dir);
        return scratch_outcome::no_reader;
    }
    // As the maker: a reader that answers late may yet be slow; the
    // directory stays for the sweep if it never does.
    if (!await_helper(attempt.reader, TMP_TIME_LIMIT_MS, bounds.after_commands, status, nullptr, true))
        return scratch_outcome::unread;
    if (!use_scratch_record(cut_short, shared.text, shared.size)) return scratch_outcome::failed;
    record.text = shared.text;
    record.size = shared.size;
    return scratch_outcome::taken;
}

enum class verdict { none, failed, no_answer };

// What the places are judged to have done. A place judged not to answer
// whose maker has finished since was slow, not hung: nothing is said of it.
verdict judge(const place_attempt& attempt) {
    switch (attempt.outcome) {
    case scratch_outcome::no_dir:
    case scratch_outcome::failed:
        return verdict::failed;
    case scratch_outcome::no_answer:
        return child_has_died(attempt.maker.pid) ? verdict::none : verdict::no_answer;
    case scratch_outcome::unread:
        return child_has_died(attempt.reader.pid) ? verdict::none : verdict::no_answer;
    default:
        return verdict::none;
    }
}

// "/tmp", "/tmp and the working directory", ...: the places of the first
// `count` whose verdict is `kind`. False when there is none.
bool hold_places(held_lines& lines, const verdict* verdicts, int count, verdict kind) {
    int total = 0;
    for (int i = 0; i < count; ++i) total += verdicts[i] == kind;
    int held = 0;
    for (int i = 0; i < count; ++i) {
        if (verdicts[i] != kind) continue;
        ++held;
        hold_line(lines, "%s%s", held == 1 ? "" : held == total ? " and " : ", ", place_name(SCRATCH_PLACES[i]));
    }
    return total > 0;
}

// What is said of the places that did not take the record, once it has
// been taken (by `taken`; -1: by none).
void hold_place_lines(held_lines& notes, const place_attempt* attempts, int tried, int taken) {
    held_lines tail;
    if (taken >= 0) {
        hold_line(tail, "it was taken ");
        hold_where(tail, SCRATCH_PLACES[taken]);
    } else {
        hold_line(tail, "its lines were appended to errorlogs one by one");
    }
    const int count = taken >= 0 ? taken : tried;
    verdict verdicts[SCRATCH_PLACE_COUNT];
    for (int i = 0; i < count; ++i) verdicts[i] = judge(attempts[i]);
    for (int i = 0; i < count; ++i) {
        if (attempts[i].outcome != scratch_outcome::no_maker || attempts[i].no_process == 0) continue;
        // Said once: the same want of processes holds for the places after it.
        hold_line(notes, "cannot start a process to take the record ");
        hold_where(notes, SCRATCH_PLACES[i]);
        hold_line(notes, ": %s; %.*s\n", std::strerror(attempts[i].no_process), static_cast<int>(tail.used),
                  tail.text);
        break;
    }
    held_lines places;
    if (hold_places(places, verdicts, count, verdict::failed))
        hold_line(notes, "%.*s could not take the record; %.*s\n", static_cast<int>(places.used), places.text,
                  static_cast<int>(tail.used), tail.text);
    places.used = 0;
    if (hold_places(places, verdicts, count, verdict::no_answer))
        hold_line(notes, "%.*s did not answer in time; %.*s\n", static_cast<int>(places.used), places.text,
                  static_cast<int>(tail.used), tail.text);
}

}  // namespace

void capture_record(captured_record& record, pid_t client) {
    const long long record_start = monotonic_ms();
    const deadline makers_done{record_start + HELPER_LOAD_LIMIT_MS};
    void* area = mmap(nullptr, sizeof(shared_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    record.shared = area != MAP_FAILED ? static_cast<shared_record*>(area) : nullptr;
    if (record.shared == nullptr)
        hold_line(record.notes, "no memory to take the record in: %s; its lines were appended to errorlogs one by one\n",
                  std::strerror(errno));
    place_attempt attempts[SCRATCH_PLACE_COUNT];
    scratch_job jobs[SCRATCH_PLACE_COUNT];
    for (int i = 0; i < SCRATCH_PLACE_COUNT; ++i) jobs[i] = {getpid(), record.shared, i};
    // The first place's directory is made while the PATH entries are
    // looked at.
    if (record.shared != nullptr) {
        attempts[0].maker = start_helper(make_scratch_dir, &jobs[0]);
        if (attempts[0].maker.pid < 0) attempts[0].no_process = errno;
    }
    char* path = record.shared != nullptr ? answering_path(record.shared->path, makers_done) : nullptr;
    helper_bounds bounds{makers_done, {}};
    int tried = 0;
    int taken = -1;  // -2: left where the commands wrote it, and said so
    for (int i = 0; i < SCRATCH_PLACE_COUNT && record.shared != nullptr; ++i) {
        place_attempt& attempt = attempts[i];
        if (i > 0) {
            const bool here = same_place(SCRATCH_PLACES[i], WORKING_DIRECTORY_PLACE);
            attempt.maker = start_helper(make_scratch_dir, &jobs[i], -1, here);
            if (attempt.maker.pid < 0) attempt.no_process = errno;
        }
        attempt.outcome = capture_in(i, record, path, record_start, bounds, attempt, client);
        ++tried;
        if (attempt.outcome == scratch_outcome::taken || attempt.outcome == scratch_outcome::no_reader) {
            taken = attempt.outcome == scratch_outcome::taken ? i : -2;
            break;
        }
    }
    if (taken != -2) hold_place_lines(record.notes, attempts, tried, taken);
    if (taken == -1) {
        // Nowhere to take the record whole: the commands append to
        // errorlogs here themselves, without the guard against mixing.
        char** env = environment_with(path, nullptr);
        run_commands(nullptr, env, record_start, client, record.notes);
        std::free(env);
    }
    std::free(path);
}
