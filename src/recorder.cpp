#include "recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bounds.h"
#include "clock.h"
#include "spawn.h"

namespace {

constinit captured_record record;  // only the recorder's copy is ever touched

// The next message, as recv takes it, whatever interrupts.
ssize_t receive(int fd, void* data, std::size_t size, int flags) {
    ssize_t got;
    while ((got = recv(fd, data, size, flags)) < 0 && errno == EINTR) {
    }
    return got;
}

// Standard input an empty pipe, standard error a pipe whose complaints
// are said before "killing sftp": the shells get no descriptor of the caller's.
int take_standard_descriptors() {
    int empty[2], complaints[2] = {-1, -1};
    if (pipe2(empty, 0) == 0) {
        close(empty[1]);
        if (empty[0] != STDIN_FILENO && dup2(empty[0], STDIN_FILENO) == STDIN_FILENO) close(empty[0]);
    }
    if (!open_pipe(complaints, O_CLOEXEC)) return -1;
    dup2(complaints[1], STDERR_FILENO);  // without close-on-exec
    close(complaints[1]);
    fcntl(complaints[0], F_SETFL, O_NONBLOCK);
    return complaints[0];
}

// The shells' complaints, as many whole lines as can be said.
void keep_complaints(int fd) {
    char text[sizeof record.complaints.text];
    const ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text);
    if (got > 0)
        hold_line(record.complaints, "%.*s", static_cast<int>(whole_lines(text, static_cast<std::size_t>(got))), text);
}

// A capture's summary for the supervisor, in one message with the complaints and notes after it.
struct summary_head {
    unsigned char lookup_skipped_entries;
    unsigned char has_record;
    unsigned short complaints;
};

// Sent before the supervisor shuts the link on an unwanted recorder: an end of the link without
// it is the supervisor's death.
constexpr unsigned char NOT_WANTED = 0;

// Ends the recorder; first the run's cgroup when the link ended without a word from the
// supervisor (killed outright, it could not end it itself).
[[noreturn]] void leave(int link, const run_cgroup& cgroup) {
    unsigned char word = 1;
    if (receive(link, &word, 1, MSG_DONTWAIT) == 0) end_run_cgroup_left(cgroup);
    _exit(0);
}

// Told when the record began: takes it, reports, and appends when told.
[[noreturn]] void run_recorder(int link, const run_cgroup& cgroup) {
    // Each word is looked at before it is taken: one that is not the one
    // awaited is NOT_WANTED, which `leave` must still find.
    long long record_start = 0;
    if (receive(link, &record_start, sizeof record_start, MSG_PEEK) != sizeof record_start ||
        receive(link, &record_start, sizeof record_start, 0) != sizeof record_start)
        leave(link, cgroup);
    const int complaints = take_standard_descriptors();
    capture_record(record, record_start, link);
    if (poll_until(link, POLLIN, deadline{0}) != 0) leave(link, cgroup);
    keep_complaints(complaints);
    summary_head head{record.lookup_skipped_entries, record.size > 0,
                      static_cast<unsigned short>(record.complaints.used)};
    iovec parts[3] = {{&head, sizeof head},
                      {record.complaints.text, record.complaints.used},
                      {record.notes.text, record.notes.used}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    unsigned char go = 0;
    if (sendmsg(link, &message, MSG_NOSIGNAL) < 0) leave(link, cgroup);
    if (record.size == 0) _exit(0);
    if (receive(link, &go, 1, MSG_PEEK) != 1 || go == NOT_WANTED || receive(link, &go, 1, 0) != 1) leave(link, cgroup);
    const int error = append_to_file(INCIDENT_LOG, record.text, record.size, APPEND_STREAM_WAIT_MS);
    send(link, &error, sizeof error, MSG_NOSIGNAL);
    _exit(0);
}

}  // namespace

recorder_link open_recorder_link() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0 ||
        !lift_above_standard_descriptors(ends, O_CLOEXEC))
        return {};
    return {ends[0], ends[1]};
}

void leave_recorder(int timer_end, const run_cgroup& cgroup) {
    if (timer_end < 0) return;
    const pid_t pid = fork();
    if (pid == 0) run_recorder(timer_end, cgroup);
    send(timer_end, &pid, sizeof pid, MSG_NOSIGNAL);
}

recorder take_recorder(int supervisor_end) {
    pid_t pid = -1;
    if (supervisor_end < 0 || recv(supervisor_end, &pid, sizeof pid, MSG_DONTWAIT) != sizeof pid || pid <= 0) return {};
    if (!note_own_process(pid, own_kind::recorder)) {
        kill(pid, SIGKILL);
        return {};
    }
    return {pid, supervisor_end};
}

bool capture_by_recorder(const recorder& r, captured_record& taken, long long record_start) {
    struct {
        summary_head head;
        char text[sizeof taken.complaints.text + sizeof taken.notes.text];
    } summary;
    ssize_t got = -1;
    if (send(r.link, &record_start, sizeof record_start, MSG_NOSIGNAL) == sizeof record_start &&
        poll_until(r.link, POLLIN, deadline{record_start + CAPTURE_BOUND_MS}) > 0)
        got = recv(r.link, &summary, sizeof summary, MSG_DONTWAIT);
    const std::size_t text = got > static_cast<ssize_t>(sizeof summary.head) ? static_cast<std::size_t>(got) - sizeof summary.head : 0;
    if (got < static_cast<ssize_t>(sizeof summary.head) || summary.head.complaints > text ||
        text - summary.head.complaints > sizeof taken.notes.text) {
        // Its shells die with it.
        kill(r.pid, SIGKILL);
        hold_line(taken.notes, "the record is lost: the process taking it did not answer in time\n");
        return false;
    }
    taken.lookup_skipped_entries = summary.head.lookup_skipped_entries != 0;
    taken.complaints.used = summary.head.complaints;
    std::memcpy(taken.complaints.text, summary.text, taken.complaints.used);
    taken.notes.used = text - taken.complaints.used;
    std::memcpy(taken.notes.text, summary.text + taken.complaints.used, taken.notes.used);
    return summary.head.has_record != 0;
}

void append_by_recorder(const recorder& r, held_lines& said) {
    const unsigned char go = 1;
    append_report report{append_outcome::late, 0, r.pid};
    if (send(r.link, &go, 1, MSG_NOSIGNAL) != 1) {
        // It appends only when asked: the record was not appended.
        report = {append_outcome::failed, errno, r.pid};
    } else if (poll_until(r.link, POLLIN, deadline::in_ms(APPEND_WAIT_MS)) > 0) {
        const ssize_t got = recv(r.link, &report.error, sizeof report.error, MSG_DONTWAIT);
        if (got == static_cast<ssize_t>(sizeof report.error))
            report.outcome = report.error == 0 ? append_outcome::appended : append_outcome::failed;
        else
            report = {append_outcome::unknown, got < 0 ? errno : 0, r.pid};
        collect_own_process(r.pid);
    }
    hold_append_report(said, report);
}

void dismiss_recorder(int supervisor_end) {
    if (supervisor_end < 0) return;
    send(supervisor_end, &NOT_WANTED, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(supervisor_end, SHUT_RDWR);
}
