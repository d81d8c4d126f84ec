#include "path_probe.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounds.h"
#include "helper.h"
#include "incident_commands.h"

namespace {

// Where a PATH entry stops: at the next colon or the end.
const char* entry_end(const char* entry) {
    const char* end = std::strchr(entry, ':');
    return end != nullptr ? end : entry + std::strlen(entry);
}

struct probe_job {
    const char* path;
    int from;  // the first entry to look at
    path_answers* answers;
};

// In a helper: looks the programs up in each PATH entry from `from` on,
// marking each one that answered (found or not).
int probe_path(void* arg) {
    const probe_job& job = *static_cast<probe_job*>(arg);
    int index = 0;
    for (const char* entry = job.path;; ++index) {
        const char* end = entry_end(entry);
        if (index >= job.from && index < MAX_PATH_ENTRIES) {
            char name[PATH_MAX + 8];
            const int length = static_cast<int>(end - entry);
            for (const char* program : INCIDENT_PROGRAMS) {
                if (length == 0)
                    std::snprintf(name, sizeof name, "%s", program);
                else
                    std::snprintf(name, sizeof name, "%.*s/%s", length, entry, program);
                access(name, X_OK);
            }
            job.answers->answered[index] = 1;
            job.answers->probed = index + 1;
        }
        if (*end == '\0') break;
        entry = end + 1;
    }
    return 0;
}

}  // namespace

char* answering_path(path_answers& answers, deadline at_the_latest) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return nullptr;
    int entries = 1;
    for (const char* p = path; *p != '\0'; ++p) entries += *p == ':';
    for (int from = 0; from < entries && from < MAX_PATH_ENTRIES && !at_the_latest.passed();) {
        answers.probed = from;
        probe_job job{path, from, &answers};
        helper probe = start_helper(probe_path, &job, -1, true);  // entries may be relative
        if (probe.pid < 0 && from == 0) return nullptr;
        int status = 0;
        if (probe.pid < 0 || await_helper(probe, PATH_ENTRY_TIME_LIMIT_MS, at_the_latest, status)) break;
        from = answers.probed + 1;  // it was stuck in that one
    }
    char* kept = static_cast<char*>(std::malloc(std::strlen(path) + sizeof "PATH="));
    if (kept == nullptr) return nullptr;
    std::strcpy(kept, "PATH=");
    char* at = kept + 5;
    bool first = true;
    int index = 0;
    for (const char* entry = path;; ++index) {
        const char* end = entry_end(entry);
        if (index < MAX_PATH_ENTRIES && answers.answered[index]) {
            if (!first) *at++ = ':';
            first = false;
            std::memcpy(at, entry, static_cast<size_t>(end - entry));
            at += end - entry;
        }
        if (*end == '\0') break;
        entry = end + 1;
    }
    *at = '\0';
    return kept;
}
