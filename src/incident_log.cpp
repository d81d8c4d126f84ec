#include "incident_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "child_setup.h"
#include "clock.h"
#include "path_lookup.h"
#include "spawn.h"

extern char** environ;

namespace {

// Room kept for each later command: a long listing never crowds out the closing line.
constexpr std::size_t ROOM_PER_LATER_COMMAND = 256;

constexpr char SHELL_PWD[] = "PWD=/";

// In a record shell before exec: PWD says / (a shell checks what PWD names, which may lie on a
// file system that does not answer), and PATH loses the entries that did not answer.
void edit_shell_environment(const void* arg) {
    const path_lookup& lookup = *static_cast<const path_lookup*>(arg);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "PWD=", 4) == 0) *entry = const_cast<char*>(SHELL_PWD);
        if (std::strncmp(*entry, "PATH=", 5) == 0 && lookup.skipped_count > 0) leave_out_skipped(*entry + 5, lookup);
    }
}

// Into the record until the output closes (true), `until`, or the record is abandoned. A failed
// read counts as closed, said in the notes: the rest is lost; the shell still gets its deadline.
bool read_output(int fd, deadline until, captured_record& record, std::size_t room, bool& cut, int abandon_fd,
                 const char* command) {
    char drained[4096];
    for (;;) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {abandon_fd, POLLIN, 0}};
        if (poll_until(watched, abandon_fd >= 0 ? 2 : 1, until) <= 0 || watched[1].revents != 0) return false;
        const std::size_t free = record.size < room ? room - record.size : 0;
        char* into = free > 0 ? record.text + record.size : drained;
        const ssize_t got = read(fd, into, free > 0 ? free : sizeof drained);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return true;
        if (got < 0) {
            hold_line(record.notes, "cannot read what record command printed: %s: %s\n", command, std::strerror(errno));
            return true;
        }
        if (free > 0)
            record.size += static_cast<std::size_t>(got);
        else
            cut = true;
    }
}

enum class command_end { whole, cut, stuck };

// Runs command `index`: cut when it printed more than the record holds.
command_end run_command(int index, const path_lookup& lookup, long long record_start, captured_record& record,
                        int abandon_fd) {
    const char* command = INCIDENT_COMMANDS[index];
    // In /: no other user can write to it, and it always answers.
    program_start shell{.file = "/bin/sh", .argv = {"sh", "-c", command}, .dir = "/", .own_group = true,
                        .edit_environment = edit_shell_environment, .edit_arg = &lookup};
    int output[2];
    pid_t pid = -1;
    int exec_report = -1;
    if (open_pipe(output, O_CLOEXEC)) {
        shell.output_fd = output[1];
        pid = start_program(shell, &exec_report);
        const int error = errno;
        close(output[1]);
        if (pid < 0) close(output[0]);
        errno = error;
    }
    if (pid < 0) {
        hold_line(record.notes, "cannot run record command: %s: %s\n", command, std::strerror(errno));
        return command_end::whole;
    }
    note_own_process(pid, own_kind::record_shell);
    const deadline until{command_deadline_ms(record_start, index, monotonic_ms())};
    const std::size_t start = record.size;
    const std::size_t room = RECORD_TEXT_LIMIT - ROOM_PER_LATER_COMMAND * static_cast<std::size_t>(RECORD_COMMAND_COUNT - 1 - index);
    bool cut = false;
    bool stuck = false;
    bool closed = read_output(output[0], until, record, room, cut, abandon_fd, command);
    // A shell whose output closed at its deadline still gets time to exit.
    const deadline exit_until{closed ? std::max(until.at_ms, monotonic_ms() + GROUP_END_WAIT_MS) : until.at_ms};
    if (!closed || !wait_for_child(pid, exit_until)) {
        stuck = before_exec(exec_report);
        kill(-pid, SIGKILL);
        hold_line(record.notes, "record command did not finish in time and was ended: %s\n", command);
        // Until what held its output has died too; a shell stuck before its command (replacing
        // its standard output) printed nothing, and the cut-off does not wait for its death.
        const deadline gone = deadline::in_ms(stuck ? 0 : GROUP_END_WAIT_MS);
        if (!closed) read_output(output[0], gone, record, room, cut, abandon_fd, command);
        wait_for_child(pid, gone);
    }
    close(output[0]);
    // A shell that could not be exec'd left its errno; one that is stuck, nothing yet.
    if (const int error = exec_error(exec_report); error != 0)
        hold_line(record.notes, "cannot run record command: %s: %s\n", command, std::strerror(error));
    // Left noted and unreaped if it is stuck in the kernel.
    if (child_has_died(pid) && waitpid(pid, nullptr, WNOHANG) == pid) forget_own_process(pid);
    record.size = start + whole_lines(record.text + start, record.size - start);
    return stuck ? command_end::stuck : cut ? command_end::cut : command_end::whole;
}

struct append_job {
    const char* text;
    std::size_t size;
};

// The appender: a session of its own, so that no hang-up ends it, and none of the run's
// descriptors, so that no reader waits for it; it answers by its exit status, needing none.
int append_alone(const void* arg) {
    setsid();  // cannot fail: a forked child leads no process group
    close_other_descriptors(-1, -1);
    const append_job& job = *static_cast<const append_job*>(arg);
    const int error = append_to_file(INCIDENT_LOG, job.text, job.size, APPEND_STREAM_WAIT_MS);
    return error < 255 ? error : 255;
}

}  // namespace

long long command_deadline_ms(long long record_start, int index, long long now) {
    return std::max(record_start + RECORD_COMMAND_DEADLINES_MS[index], now + RECORD_COMMAND_GRACE_MS);
}

std::size_t whole_lines(const char* text, std::size_t size) {
    while (size > 0 && text[size - 1] != '\n') --size;
    return size;
}

void capture_record(captured_record& record, long long record_start, int abandon_fd) {
    const path_lookup lookup = look_up_record_programs(record_start);
    record.lookup_skipped_entries = lookup.skipped_count > 0;
    bool said_cut = false;
    for (int index = 0; index < RECORD_COMMAND_COUNT; ++index) {
        const command_end end = run_command(index, lookup, record_start, record, abandon_fd);
        if (end == command_end::stuck || (abandon_fd >= 0 && poll_until(abandon_fd, POLLIN, deadline{0}) != 0))
            break;
        if (end == command_end::whole || said_cut) continue;
        said_cut = true;
        hold_line(record.notes, "record command printed more than the record holds, and was cut: %s\n",
                  INCIDENT_COMMANDS[index]);
    }
}

void append_record(const char* text, std::size_t size, held_lines& said) {
    if (size == 0) return;
    const append_job job{text, size};
    const own_end end = run_own_process(own_kind::writer, append_alone, &job,
                                        deadline::in_ms(NEW_PROCESS_START_WAIT_MS + APPEND_WAIT_MS));
    const int status = WIFEXITED(end.status) ? WEXITSTATUS(end.status) : 0;
    hold_append_report(said, end.pid < 0              ? append_report{append_outcome::no_process, errno}
                             : !end.ended             ? append_report{append_outcome::late, 0, end.pid}
                             : !WIFEXITED(end.status) ? append_report{append_outcome::unknown, 0, end.pid}
                             : append_report{status == 0 ? append_outcome::appended : append_outcome::failed, status,
                                             end.pid});
}

void hold_append_report(held_lines& said, const append_report& report) {
    switch (report.outcome) {
    case append_outcome::appended:
        break;
    case append_outcome::failed:
        hold_line(said, "cannot append the record to %s: %s\n", INCIDENT_LOG, describe_append_failure(report.error));
        break;
    case append_outcome::unknown:
        hold_line(said, "cannot tell whether the record was appended to %s: %s\n", INCIDENT_LOG,
                  report.error != 0 ? std::strerror(report.error) : "the process appending it ended without an answer");
        break;
    case append_outcome::no_process:
        hold_line(said, "cannot append the record to %s: no process to append it: %s\n", INCIDENT_LOG,
                  std::strerror(report.error));
        break;
    case append_outcome::late:
        // The first process of a PID namespace takes every other one with it.
        if (getpid() == 1)
            hold_line(said,
                      "%s did not answer in time; the record is lost: process %d, which would append it, ends with "
                      "this PID namespace\n",
                      INCIDENT_LOG, static_cast<int>(report.appender));
        else
            hold_line(said, "%s did not answer in time; process %d appends the record when it does\n", INCIDENT_LOG,
                      static_cast<int>(report.appender));
        break;
    }
}
