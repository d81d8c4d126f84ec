#include "incident_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "clock.h"
#include "process_tree.h"
#include "spawn.h"

namespace {

constexpr int COMMAND_COUNT = static_cast<int>(std::size(INCIDENT_COMMANDS));

struct pass_result {
    bool failed = false;      // a command ran to its end and failed
    bool cut_short = false;   // a command was ended at its deadline, or never started
};

// Runs the three commands in `dir` (the working directory when null), each
// by its own deadline.
pass_result run_commands(const char* dir, long long record_start, held_lines& notes) {
    pass_result result;
    const pid_t supervisor = getpid();
    for (int index = 0; index < COMMAND_COUNT; ++index) {
        const char* command = INCIDENT_COMMANDS[index];
        const char* argv[] = {"sh", "-c", command, nullptr};
        program_start shell;
        shell.file = "/bin/sh";
        shell.argv = argv;
        shell.dir = dir;
        const long long now = monotonic_ms();
        pid_t pid = start_program(shell, supervisor);
        if (pid < 0) {
            hold_line(notes, "cannot run record command: %s: %s\n", command, std::strerror(errno));
            result.cut_short = true;
            continue;
        }
        const bool ended = wait_until_dead(pid, command_deadline_ms(record_start, index, COMMAND_COUNT, now));
        int status = 0;
        if (ended && waitpid(pid, &status, WNOHANG) == pid) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result.failed = true;
            continue;
        }
        end_process_tree(pid);
        waitpid(pid, nullptr, WNOHANG);  // one stuck in the kernel is not waited for
        hold_line(notes, "record command did not finish in time and was ended: %s\n", command);
        result.cut_short = true;
    }
    return result;
}

// The errorlogs that the commands wrote in the scratch directory.
struct scratch_log_path {
    char text[sizeof SCRATCH_TEMPLATE + 16];
    explicit scratch_log_path(const captured_record& record) {
        std::snprintf(text, sizeof text, "%s/%s", record.scratch_dir, INCIDENT_LOG);
    }
};

void remove_scratch(captured_record& record) {
    if (record.text != nullptr) munmap(const_cast<char*>(record.text), record.size);
    record.text = nullptr;
    record.size = 0;
    if (record.scratch_dir[0] == '\0') return;
    unlink(scratch_log_path(record).text);
    rmdir(record.scratch_dir);
    record.scratch_dir[0] = '\0';
}

// Maps what the commands wrote in the scratch directory.
void map_scratch_record(captured_record& record) {
    int fd = open(scratch_log_path(record).text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* text = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            record.text = static_cast<const char*>(text);
            record.size = static_cast<size_t>(st.st_size);
        }
    }
    close(fd);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
    close_range(0, ~0U, 0);
    setsid();
    _exit(append_to_file(INCIDENT_LOG, text, size, APPEND_STREAM_WAIT_MS));
}

}  // namespace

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

bool use_scratch_record(bool a_command_failed, bool a_command_cut_short, const char* text, size_t size) {
    if (a_command_failed) return false;
    return a_command_cut_short || is_whole_record(text, size);
}

void capture_record(captured_record& record) {
    const long long record_start = monotonic_ms();
    std::memcpy(record.scratch_dir, SCRATCH_TEMPLATE, sizeof record.scratch_dir);
    if (mkdtemp(record.scratch_dir) != nullptr) {
        pass_result pass = run_commands(record.scratch_dir, record_start, record.notes);
        map_scratch_record(record);
        if (use_scratch_record(pass.failed, pass.cut_short, record.text, record.size)) return;
    } else {
        record.scratch_dir[0] = '\0';
    }
    // Full, read-only or out of inodes: the record goes to errorlogs here
    // without the scratch directory's guard against mixing.
    remove_scratch(record);
    hold_line(record.notes, "/tmp could not take the record; its commands ran in the working directory\n");
    run_commands(nullptr, record_start, record.notes);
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
    const long long deadline = monotonic_ms() + time_limit_ms;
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
        long long left = deadline - monotonic_ms();
        if (left <= 0) {
            error = ETIMEDOUT;
            break;
        }
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, static_cast<int>(left));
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
    default:
        return std::strerror(error);
    }
}

void append_record(captured_record& record) {
    if (record.text == nullptr) {
        remove_scratch(record);
        return;
    }
    const long long last = monotonic_ms() + APPEND_LOAD_LIMIT_MS;
    pid_t appender = fork();
    if (appender == 0) run_appender(record.text, record.size);
    int error = 0;
    if (appender < 0) {
        // No process to leave behind: the supervisor appends itself.
        error = append_to_file(INCIDENT_LOG, record.text, record.size, APPEND_STREAM_WAIT_MS);
    }
    // The appender has the record mapped for itself.
    remove_scratch(record);
    if (appender > 0) {
        int status = 0;
        wait_until_dead_or_stuck(appender, APPEND_TIME_LIMIT_MS, last);
        if (waitpid(appender, &status, WNOHANG) != appender) {
            say(standard_error, "errorlogs did not answer in time; process %d appends the record when it does\n",
                static_cast<int>(appender));
            return;
        }
        error = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    }
    if (error != 0)
        say(standard_error, "cannot append the record to %s: %s\n", INCIDENT_LOG, describe_append_failure(error));
}
