#include "path_lookup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "child_setup.h"
#include "clock.h"
#include "incident_commands.h"
#include "own_processes.h"
#include "process_wait.h"
#include "spawn.h"

namespace {

// Where a PATH entry stops: at the next colon or the end.
const char* entry_end(const char* entry) {
    const char* end = std::strchr(entry, ':');
    return end != nullptr ? end : entry + std::strlen(entry);
}

// What the shell takes for the program: a regular file that may be run.
bool holds(const char* entry, std::size_t length, const char* program) {
    char name[PATH_MAX];
    if (length + std::strlen(program) + 2 > sizeof name) return false;
    std::memcpy(name, entry, length);
    std::size_t at = length;
    if (at > 0) name[at++] = '/';
    std::strcpy(name + at, program);
    struct stat st;
    return stat(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// In the lookup process: a byte once it runs, then one after each entry
// from `from` on, until every program has been found.
[[noreturn]] void look_up(const char* path, int from, int progress_fd, pid_t supervisor) {
    hand_back_caller_state();
    die_with_supervisor(SIGKILL, supervisor);
    close_other_descriptors(progress_fd, -1);
    if (chdir("/") != 0) _exit(1);
    const char step = 0;
    if (write(progress_fd, &step, 1) != 1) _exit(1);
    bool found[INCIDENT_PROGRAM_COUNT] = {};
    int missing = INCIDENT_PROGRAM_COUNT;
    int index = 0;
    for (const char* entry = path; missing > 0; ++index) {
        const char* end = entry_end(entry);
        if (index >= from) {
            for (int p = 0; p < INCIDENT_PROGRAM_COUNT; ++p) {
                if (found[p] || !holds(entry, static_cast<std::size_t>(end - entry), INCIDENT_PROGRAMS[p])) continue;
                found[p] = true;
                --missing;
            }
            if (write(progress_fd, &step, 1) != 1) _exit(1);
        }
        if (*end == '\0') break;
        entry = end + 1;
    }
    _exit(0);
}

enum class lookup_end { done, stuck, out_of_time };

// How far the lookup started on `progress_fd` got: `steps` entries, after
// which it is done, or stuck in the next one, or still going at `latest`.
lookup_end follow(int progress_fd, deadline latest, int& steps) {
    steps = -1;  // the first byte says it runs
    deadline next{monotonic_ms() + NEW_PROCESS_START_WAIT_MS};
    for (;;) {
        if (poll_until(progress_fd, POLLIN, next.earlier(latest)) <= 0)
            return next.passed() && steps >= 0 ? lookup_end::stuck : lookup_end::out_of_time;
        char bytes[512];
        const ssize_t got = read(progress_fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return lookup_end::done;
        steps += static_cast<int>(got);
        next = deadline::in_ms(PATH_ENTRY_WAIT_MS);
    }
}

}  // namespace

path_lookup look_up_record_programs(long long record_start_ms) {
    path_lookup lookup;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return lookup;
    const deadline latest{record_start_ms + LOOKUP_TIME_LIMIT_MS};
    for (int from = 0; lookup.skipped_count < MOST_SKIPPED_ENTRIES && !latest.passed();) {
        int progress[2];
        if (!open_pipe(progress, O_CLOEXEC)) break;
        const pid_t supervisor = getpid();
        const pid_t pid = fork();
        if (pid == 0) look_up(path, from, progress[1], supervisor);
        close(progress[1]);
        if (pid < 0 || !note_own_process(pid, own_kind::lookup)) {
            if (pid > 0) kill(pid, SIGKILL);
            close(progress[0]);
            break;
        }
        int steps = 0;
        const lookup_end end = follow(progress[0], latest, steps);
        close(progress[0]);
        if (end == lookup_end::done) {
            if (wait_for_child(pid, deadline::in_ms(DEATH_TIME_LIMIT_MS)) && waitpid(pid, nullptr, WNOHANG) == pid)
                forget_own_process(pid);
            break;
        }
        // Stuck in an entry, or out of time: it dies when the file system
        // lets it.
        kill(pid, SIGKILL);
        if (end == lookup_end::out_of_time) break;
        lookup.skipped[lookup.skipped_count++] = from + steps;
        from += steps + 1;
    }
    return lookup;
}

void leave_out_skipped(char* path, const path_lookup& lookup) {
    char* out = path;
    int index = 0;
    int next_skipped = 0;
    bool first = true;
    for (const char* entry = path;; ++index) {
        const char* end = entry_end(entry);
        const bool at_end = *end == '\0';
        const std::size_t length = static_cast<std::size_t>(end - entry);
        if (next_skipped < lookup.skipped_count && lookup.skipped[next_skipped] == index) {
            ++next_skipped;
        } else {
            if (!first) *out++ = ':';
            first = false;
            std::memmove(out, entry, length);
            out += length;
        }
        if (at_end) break;
        entry = end + 1;
    }
    *out = '\0';
}
