#include "incident_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ascii.h"
#include "clock.h"
#include "helper.h"
#include "proc_files.h"
#include "process_wait.h"

namespace {

// True when a scratch directory is to go: its owner has died (its pid is
// gone, or now names a process that started at another time), or it is
// `run`'s, whose record is done.
bool is_left_over(const char* name, const scratch_owner_id& run) {
    scratch_owner_id owner;
    if (!scratch_owner(name, owner) || owner.pid_namespace != run.pid_namespace) return false;
    if (owner.pid == run.pid && owner.start_ticks == run.start_ticks) return true;
    process_stat stat;
    const int read = read_process_stat(owner.pid, 0, stat);
    return read == -ENOENT || (read == 0 && stat.start_ticks != owner.start_ticks);
}

// Under `place`, relative to `base` (AT_FDCWD for an absolute path).
void remove_left_over_dirs(int base, const char* place, const scratch_owner_id& run) {
    const int fd = openat(base, place, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* tmp = fd >= 0 ? fdopendir(fd) : nullptr;
    if (tmp == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    const uid_t self = getuid();
    while (const dirent* entry = readdir(tmp)) {
        if (std::strncmp(entry->d_name, SCRATCH_PREFIX, sizeof SCRATCH_PREFIX - 1) != 0) continue;
        struct stat st;
        if (fstatat(dirfd(tmp), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != self || !is_left_over(entry->d_name, run))
            continue;
        const int dir = openat(dirfd(tmp), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) continue;
        unlinkat(dir, INCIDENT_LOG, 0);
        close(dir);
        unlinkat(dirfd(tmp), entry->d_name, AT_REMOVEDIR);
    }
    closedir(tmp);
}

// YYYYDDD HH:MM:SSZ, the year possibly longer.
bool is_stamp_line(const char* line, size_t length) {
    size_t digits = 0;
    while (digits < length && is_digit(line[digits])) ++digits;
    if (digits < 7 || length != digits + 10) return false;
    const char* time = line + digits;
    return time[0] == ' ' && is_digit(time[1]) && is_digit(time[2]) && time[3] == ':' && is_digit(time[4]) &&
           is_digit(time[5]) && time[6] == ':' && is_digit(time[7]) && is_digit(time[8]) && time[9] == 'Z';
}

// The process that appends: it holds nothing of the run's output, and is in
// a session of its own, so that neither a reader of the output nor a hang-up
// of the terminal waits for it or ends it.
[[noreturn]] void run_appender(const char* text, size_t size) {
    close_all_descriptors();
    setsid();  // cannot fail: a forked child leads no process group
    _exit(append_to_file(INCIDENT_LOG, text, size, APPEND_STREAM_WAIT_MS));
}

// In a helper, started in the working directory (a scratch place): holds
// it by a path alone, leaves it, says so, then sweeps for as long as the
// places take, on its own, the working directory first, so that it is held
// no longer than that. The kernel's link to it asks nothing of its file
// system, as a lookup of "." would (a permission check, which a FUSE or
// NFS mount may put to its server).
int sweep(void*) {
    const int here = open("/proc/self/cwd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (chdir("/") != 0) return 1;
    scratch_owner_id run;
    run.pid = getppid();
    run.pid_namespace = own_pid_namespace();
    process_stat supervisor;
    // Read from here, as the directory's maker read it.
    const bool known = proc_is_usable() && run.pid_namespace != 0 && read_process_stat(run.pid, 0, supervisor) == 0;
    tell_work_done(0);
    setsid();  // as in run_appender
    if (known) run.start_ticks = supervisor.start_ticks;
    // Without /proc, nothing could be told of any owner.
    if (known && here >= 0) remove_left_over_dirs(here, WORKING_DIRECTORY_PLACE, run);
    if (here >= 0) close(here);
    if (!known) return 0;
    for (const char* place : SCRATCH_PLACES)
        if (!same_place(place, WORKING_DIRECTORY_PLACE)) remove_left_over_dirs(AT_FDCWD, place, run);
    return 0;
}

}  // namespace

void sweep_dead_scratch_dirs() {
    // After the cut-off, not beside its record: with hundreds of cut-offs at
    // once, sweeps that each read /tmp kept the others' scratch directories
    // from being made for seconds. Waited for only until it has left the
    // working directory.
    helper sweeper = start_helper(sweep, nullptr, -1, true);
    int status = 0;
    if (sweeper.pid > 0) await_helper(sweeper, TMP_TIME_LIMIT_MS, deadline::in_ms(HELPER_LOAD_LIMIT_MS), status);
}

long long command_deadline_ms(long long record_start, int index, int count, long long now) {
    const long long own = record_start + RECORD_TIME_LIMIT_MS -
                          static_cast<long long>(count - 1 - index) * RECORD_COMMAND_RESERVE_MS;
    const long long least = now + RECORD_COMMAND_GRACE_MS;
    return own > least ? own : least;
}

bool is_whole_record(const char* text, size_t size) {
    constexpr char LAST[] = "\nKILLING FTP\n";
    constexpr size_t LAST_SIZE = sizeof LAST - 1;
    if (text == nullptr || size < LAST_SIZE || std::memcmp(text + size - LAST_SIZE, LAST, LAST_SIZE) != 0)
        return false;
    const char* end_of_first = static_cast<const char*>(std::memchr(text, '\n', size));
    return is_stamp_line(text, static_cast<size_t>(end_of_first - text));
}

bool use_scratch_record(bool a_command_cut_short, const char* text, size_t size) {
    return a_command_cut_short || is_whole_record(text, size);
}

bool scratch_owner(const char* name, scratch_owner_id& owner) {
    if (std::strncmp(name, SCRATCH_PREFIX, sizeof SCRATCH_PREFIX - 1) != 0) return false;
    const char* at = name + sizeof SCRATCH_PREFIX - 1;
    unsigned long long numbers[3] = {0, 0, 0};
    for (unsigned long long& number : numbers) {
        const char* digits = at;
        for (; is_digit(*at) && at - digits < 19; ++at) number = number * 10 + static_cast<unsigned>(*at - '0');
        if (at == digits || *at != '-') return false;
        ++at;
    }
    if (std::strlen(at) != 6 || numbers[0] == 0 || numbers[0] > 0x7fffffff || numbers[2] == 0) return false;
    owner.pid = static_cast<pid_t>(numbers[0]);
    owner.start_ticks = static_cast<long long>(numbers[1]);
    owner.pid_namespace = numbers[2];
    return true;
}

void release_record(captured_record& record) {
    if (record.shared != nullptr) munmap(record.shared, sizeof(shared_record));
    record.shared = nullptr;
    record.text = nullptr;
    record.size = 0;
}

int append_to_file(const char* path, const char* data, size_t size, int time_limit_ms) {
    // Non-blocking, so that neither a FIFO without a reader (ENXIO at once)
    // nor one whose reader has stopped reading holds the append up.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    // A write across the file-size limit would land part of the record.
    struct stat st;
    rlimit size_limit;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && getrlimit(RLIMIT_FSIZE, &size_limit) == 0 &&
        size_limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(st.st_size) + size > size_limit.rlim_cur) {
        close(fd);
        return EFBIG;
    }
    const deadline until = deadline::in_ms(time_limit_ms);
    const size_t whole = size;
    int error = 0;
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put > 0) {
            data += put;
            size -= static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) {
            error = errno;
            break;
        }
        // Nothing taken (EAGAIN, or a write of nothing): wait, bounded.
        if (until.passed()) {
            error = size < whole ? APPEND_CUT_SHORT : ETIMEDOUT;
            break;
        }
        poll_until(fd, POLLOUT, until);
    }
    close(fd);
    return error;
}

const char* describe_append_failure(int error) {
    switch (error) {
    case ENXIO:
        return "it is a FIFO that nobody reads";
    case ETIMEDOUT:
        return "it did not take the record in time";
    case APPEND_CUT_SHORT:
        return "it took only part of the record in time";
    default:
        return std::strerror(error);
    }
}

void append_record(captured_record& record) {
    if (record.text == nullptr) {
        release_record(record);
        return;
    }
    const deadline at_the_latest = deadline::in_ms(APPEND_LOAD_LIMIT_MS);
    pid_t appender = fork();
    if (appender == 0) run_appender(record.text, record.size);
    int error = 0;
    if (appender < 0) {
        // No process to leave behind: the supervisor appends itself.
        error = append_to_file(INCIDENT_LOG, record.text, record.size, APPEND_STREAM_WAIT_MS);
    }
    // The appender has the record mapped for itself.
    release_record(record);
    if (appender > 0) {
        int status = 0;
        wait_until_dead_or_stuck(appender, APPEND_TIME_LIMIT_MS, at_the_latest);
        if (waitpid(appender, &status, WNOHANG) != appender) {
            // As the first process of a PID namespace, the kernel ends every
            // process left in it as this one ends, the appender among them.
            if (getpid() == 1)
                say(standard_error,
                    "errorlogs did not answer in time; the record is lost: process %d, which would append it, "
                    "ends with this PID namespace\n",
                    static_cast<int>(appender));
            else
                say(standard_error, "errorlogs did not answer in time; process %d appends the record when it does\n",
                    static_cast<int>(appender));
            return;
        }
        error = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    }
    if (error != 0)
        say(standard_error, "cannot append the record to %s: %s\n", INCIDENT_LOG, describe_append_failure(error));
}
