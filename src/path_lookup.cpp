#include "path_lookup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "child_setup.h"
#include "incident_log.h"
#include "spawn.h"

namespace {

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

struct lookup_job {
    const char* path;
    int from;  // the first entry to look in
    pid_t supervisor;
    unsigned found = 0;  // bit p: INCIDENT_PROGRAMS[p] was found in an entry before `from`
};
static_assert(INCIDENT_PROGRAM_COUNT <= 8, "an entry's findings fit its step's byte");

// A first step once it runs, then each entry's from `from` on, its byte what the entry held.
void look_up(const void* arg, int steps_fd) {
    const lookup_job& job = *static_cast<const lookup_job*>(arg);
    die_with_supervisor(SIGKILL, job.supervisor);
    const unsigned char started = 0;
    if (chdir("/") != 0 || write(steps_fd, &started, 1) != 1) return;
    unsigned found = job.found;
    const unsigned all = (1U << INCIDENT_PROGRAM_COUNT) - 1;
    int index = 0;
    for (const char* entry = job.path; found != all; entry = entry_end(entry) + 1, ++index) {
        const std::size_t length = static_cast<std::size_t>(entry_end(entry) - entry);
        if (index >= job.from) {
            unsigned char held = 0;
            for (int p = 0; p < INCIDENT_PROGRAM_COUNT; ++p)
                if ((found & 1U << p) == 0 && holds(entry, length, INCIDENT_PROGRAMS[p])) held |= 1U << p;
            found |= held;
            if (write(steps_fd, &held, 1) != 1) return;
        }
        if (entry[length] == '\0') break;
    }
}

}  // namespace

path_lookup look_up_record_programs(long long record_start_ms) {
    path_lookup lookup;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return lookup;
    const deadline latest{record_start_ms + LOOKUP_TIME_LIMIT_MS};
    for (lookup_job job{path, 0, getpid()}; lookup.skipped_count < MOST_SKIPPED_ENTRIES && !latest.passed();) {
        const own_child child = start_own_process(own_kind::lookup, look_up, &job);
        if (child.pid < 0) break;
        // `steps`: entries left since the first step (what they held stays found); an end: done.
        int steps = -1, got;
        unsigned char byte;
        deadline next{monotonic_ms() + NEW_PROCESS_START_WAIT_MS};
        while ((got = next_step(child.steps, next.earlier(latest), byte)) == 1) {
            if (++steps > 0) job.found |= byte;
            next = deadline::in_ms(PATH_ENTRY_WAIT_MS);
        }
        close(child.steps);
        if (got < 0) {
            collect_own_process(child.pid);
            break;
        }
        // Stuck in an entry, or out of time: it dies when the file system lets it.
        kill(child.pid, SIGKILL);
        if (!next.passed() || steps < 0) break;
        lookup.skipped[lookup.skipped_count++] = job.from + steps;
        job.from += steps + 1;
    }
    return lookup;
}

void leave_out_skipped(char* path, const path_lookup& lookup) {
    // Written over what has been read, never ahead of it.
    char* out = path;
    int next_skipped = 0;
    bool first = true;
    const char* entry = path;
    for (int index = 0;; ++index) {
        const char* end = entry_end(entry);
        const bool last = *end == '\0';
        const std::size_t length = static_cast<std::size_t>(end - entry);
        if (next_skipped < lookup.skipped_count && lookup.skipped[next_skipped] == index) {
            ++next_skipped;
        } else {
            if (!first) *out++ = ':';
            first = false;
            std::memmove(out, entry, length);
            out += length;
        }
        if (last) break;
        entry = end + 1;
    }
    *out = '\0';
}
