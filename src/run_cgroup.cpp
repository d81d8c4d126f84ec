#include "run_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bounds.h"
#include "proc_files.h"

namespace {

// Where a cgroup v2 hierarchy is mounted: alone, or beside v1 ones.
constexpr const char* CGROUP2_MOUNTS[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
constexpr unsigned long CGROUP2_MAGIC = 0x63677270UL;  // CGROUP2_SUPER_MAGIC

bool on_cgroup2(int fd) {
    struct statfs fs{};
    return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == CGROUP2_MAGIC;
}

void name_run_cgroup(char (&name)[32], pid_t supervisor) {
    std::snprintf(name, sizeof name, "cutoffrun.%d", static_cast<int>(supervisor));
}

// The supervisor's cgroup directory, opened, where it is its user's alone.
int open_own_cgroup() {
    // Room for the lines of every v1 hierarchy beside it; a longer text
    // (a path of hundreds of bytes) gives no cgroup, never a wrong one.
    char text[2048];
    const long size = read_small_file(AT_FDCWD, "/proc/self/cgroup", text, sizeof text);
    if (size <= 0 || static_cast<std::size_t>(size) == sizeof text) return -1;
    char path[1024];
    if (!cgroup_v2_path(text, static_cast<std::size_t>(size), path, sizeof path)) return -1;
    for (const char* mount : CGROUP2_MOUNTS) {
        const int top = open(mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) continue;
        if (!on_cgroup2(top)) {
            close(top);
            continue;
        }
        const int own = path[1] == '\0' ? top : openat(top, path + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (own != top) close(top);
        struct stat st{};
        // Nobody else may make, move or remove anything in it.
        if (own >= 0 && (own == top || on_cgroup2(own)) && fstat(own, &st) == 0 && st.st_uid == geteuid() &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return own;
        if (own >= 0) close(own);
        return -1;
    }
    return -1;
}

// Writes each pid listed in `dir`'s cgroup.procs to `to`'s.
void move_members(int dir, int to) {
    char text[4096];
    const long size = read_small_file(dir, "cgroup.procs", text, sizeof text);
    if (size <= 0) return;
    pid_list pids;
    pid_list_parser parser;
    parse_pid_list(parser, text, static_cast<std::size_t>(size), pids);
    finish_pid_list(parser, pids);
    const int procs = openat(to, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    for (std::size_t i = 0; procs >= 0 && i < pids.count; ++i) {
        char pid[16];
        const int length = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(pids.items[i]));
        if (write(procs, pid, static_cast<std::size_t>(length)) != length) {
            // Gone, or exiting: the next try tells.
        }
    }
    if (procs >= 0) close(procs);
    free_pid_list(pids);
}

// Removes it, moving what it holds out first where `move` (which allocates).
void remove(const run_cgroup& cgroup, deadline until, bool move) {
    const int parent = openat(cgroup.dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char name[32];
    name_run_cgroup(name, cgroup.supervisor);
    // A process forking as it is moved leaves a child behind: tried again.
    while (parent >= 0 && unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno == EBUSY && !until.passed()) {
        if (move) move_members(cgroup.dir, parent);
        const timespec step{0, 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    if (parent >= 0) close(parent);
}

}  // namespace

bool cgroup_v2_path(const char* text, std::size_t size, char* path, std::size_t path_size) {
    for (std::size_t at = 0; at < size;) {
        const char* line = text + at;
        const char* end = static_cast<const char*>(std::memchr(line, '\n', size - at));
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - line) : size - at;
        at += length + 1;
        if (length < 4 || std::strncmp(line, "0::/", 4) != 0) continue;
        const std::size_t path_length = length - 3;
        if (path_length >= path_size) return false;
        std::memcpy(path, line + 3, path_length);
        path[path_length] = '\0';
        // Outside this cgroup namespace's root, or not a plain path.
        return std::strstr(path, "/..") == nullptr && std::strstr(path, "//") == nullptr &&
               std::strstr(path, " (deleted)") == nullptr;
    }
    return false;
}

run_cgroup make_run_cgroup() {
    run_cgroup cgroup;
    const int own = open_own_cgroup();
    if (own < 0) return cgroup;
    cgroup.supervisor = getpid();
    char name[32];
    name_run_cgroup(name, cgroup.supervisor);
    // One of this name is an earlier run's whose supervisor (of the same pid) was killed
    // outright: removed if empty, which a live one's cannot be once its client has joined.
    const bool made = mkdirat(own, name, 0755) == 0 ||
                      (errno == EEXIST && unlinkat(own, name, AT_REMOVEDIR) == 0 && mkdirat(own, name, 0755) == 0);
    if (made) {
        cgroup.dir = openat(own, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cgroup.dir < 0 || faccessat(cgroup.dir, "cgroup.kill", W_OK, 0) != 0) {
            if (cgroup.dir >= 0) close(cgroup.dir);
            cgroup.dir = -1;
            unlinkat(own, name, AT_REMOVEDIR);
        }
    }
    close(own);
    return cgroup;
}

int open_run_cgroup_procs(const run_cgroup& cgroup) {
    return cgroup.dir < 0 ? -1 : openat(cgroup.dir, "cgroup.procs", O_WRONLY | O_CLOEXEC);
}

bool kill_run_cgroup(const run_cgroup& cgroup) {
    if (cgroup.dir < 0) return false;
    const int kill = openat(cgroup.dir, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    const bool written = kill >= 0 && write(kill, "1", 1) == 1;
    if (kill >= 0) close(kill);
    return written;
}

void remove_run_cgroup(const run_cgroup& cgroup, deadline until) {
    if (cgroup.dir < 0) return;
    remove(cgroup, until, true);
    close(cgroup.dir);
}

void end_run_cgroup_left(const run_cgroup& cgroup) {
    if (cgroup.dir < 0 || !kill_run_cgroup(cgroup)) return;
    // Nobody waits on this process: what it killed gets a killed client's time to die (bounds.h).
    remove(cgroup, deadline::in_ms(KILLED_CHILD_WAIT_MS), false);
}
