#include "incident_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "child_setup.h"
#include "process_tree.h"
#include "settings.h"

namespace {

char record[RECORD_BUFFER_SIZE];

// Starts `/bin/sh -c command` in `dir` (the working directory when null).
// The vector is built before vfork; the child only makes system calls and
// execs, while the supervisor waits.
pid_t start_command(const char* command, const char* dir, pid_t supervisor) {
    const char* argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = vfork();
    if (pid == 0) {
        restore_caller_dispositions();
        die_with_supervisor(SIGKILL, supervisor);
        if (dir == nullptr || chdir(dir) == 0) execv("/bin/sh", const_cast<char* const*>(argv));
        _exit(127);
    }
    return pid;
}

// Collects the command if it ends by `deadline`; true when it did.
bool wait_until(pid_t pid, long long deadline) {
    wait_until_dead(pid, deadline);
    pid_t got;
    do got = waitpid(pid, nullptr, WNOHANG);
    while (got < 0 && errno == EINTR);
    return got == pid || got < 0;
}

void run_commands(const char* dir) {
    const pid_t supervisor = getpid();
    const long long record_start = monotonic_ms();
    constexpr int count = static_cast<int>(std::size(INCIDENT_COMMANDS));
    for (int index = 0; index < count; ++index) {
        const char* command = INCIDENT_COMMANDS[index];
        const long long now = monotonic_ms();
        pid_t pid = start_command(command, dir, supervisor);
        if (pid < 0) {
            std::fprintf(stderr, "cannot run record command: %s: %s\n", command, std::strerror(errno));
            continue;
        }
        if (wait_until(pid, command_deadline_ms(record_start, index, count, now))) continue;
        end_process_tree(pid);
        waitpid(pid, nullptr, WNOHANG);  // one stuck in the kernel is not waited for
        std::fprintf(stderr, "record command did not finish in time and was ended: %s\n", command);
    }
}

// Appends what the commands wrote to `scratch_log` to errorlogs here.
void append_scratch_record(const char* scratch_log) {
    int fd = open(scratch_log, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
        ssize_t got = read(fd, record, sizeof record);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        int error = append_to_file(INCIDENT_LOG, record, static_cast<size_t>(got), APPEND_TIME_LIMIT_MS);
        if (error != 0) {
            std::fprintf(stderr, "cannot append the record to %s: %s\n", INCIDENT_LOG, describe_append_failure(error));
            break;
        }
    }
    close(fd);
}

}  // namespace

long long command_deadline_ms(long long record_start, int index, int count, long long now) {
    const long long own = record_start + RECORD_TIME_LIMIT_MS -
                          static_cast<long long>(count - 1 - index) * RECORD_COMMAND_RESERVE_MS;
    const long long least = now + RECORD_COMMAND_GRACE_MS;
    return own > least ? own : least;
}

int append_to_file(const char* path, const char* data, size_t size, int time_limit_ms) {
    // Non-blocking, so that neither a FIFO without a reader (ENXIO at once)
    // nor one whose reader has stopped reading can hold up the kill.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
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

void record_incident() {
    char scratch[sizeof SCRATCH_TEMPLATE];
    std::memcpy(scratch, SCRATCH_TEMPLATE, sizeof scratch);
    if (mkdtemp(scratch) == nullptr) {
        // Without a directory of its own the record still gets written:
        // the commands append to errorlogs here themselves, as one record
        // that may then mix with a simultaneous one.
        run_commands(nullptr);
        return;
    }
    char scratch_log[sizeof scratch + 16];
    std::snprintf(scratch_log, sizeof scratch_log, "%s/%s", scratch, INCIDENT_LOG);
    run_commands(scratch);
    append_scratch_record(scratch_log);
    unlink(scratch_log);
    rmdir(scratch);
}
