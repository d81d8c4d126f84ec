#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Fixed storage: nothing here allocates.
pid_t tree[MAX_TREE_PROCESSES];
int tree_size = 0;
char stat_text[1024];
char children_text[64 * 1024];
alignas(8) char entries[4096];

// A signalled process usually stops or dies within microseconds, on the
// other core: first yield to it a few times, then sleep in short steps.
void pause_briefly(int round) {
    if (round < 20) {
        sched_yield();
        return;
    }
    timespec step{0, 200 * 1000};
    nanosleep(&step, nullptr);
}

// Reads a /proc file whole into `buffer`; returns its length, or -1 when
// it cannot be read (the process is gone).
ssize_t read_proc_file(const char* path, char* buffer, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t used = 0;
    while (used < size) {
        ssize_t got = read(fd, buffer + used, size - used);
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    close(fd);
    return static_cast<ssize_t>(used);
}

// The state of a process or task; 0 once it no longer exists.
char state_of(const char* stat_path) {
    ssize_t length = read_proc_file(stat_path, stat_text, sizeof stat_text);
    return length > 0 ? process_state(stat_text, static_cast<size_t>(length)) : 0;
}

void wait_until_halted(const char* stat_path, long long deadline) {
    for (int round = 0;; ++round) {
        char state = state_of(stat_path);
        if (state == 0 || is_halted_state(state) || monotonic_ms() >= deadline) return;
        pause_briefly(round);
    }
}

bool in_tree(pid_t pid) {
    for (int i = 0; i < tree_size; ++i)
        if (tree[i] == pid) return true;
    return false;
}

void take_into_tree(pid_t pid) {
    if (pid <= 0 || in_tree(pid)) return;
    if (tree_size == MAX_TREE_PROCESSES) {
        kill(pid, SIGKILL);
        return;
    }
    if (kill(pid, SIGSTOP) != 0) return;  // gone, or not ours to signal
    tree[tree_size++] = pid;
}

void take_children_of_task(pid_t pid, long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%ld/children", static_cast<int>(pid), tid);
    ssize_t length = read_proc_file(path, children_text, sizeof children_text);
    pid_t child = 0;
    for (ssize_t i = 0; i < length; ++i) {
        char c = children_text[i];
        if (c >= '0' && c <= '9') {
            child = child * 10 + (c - '0');
        } else {
            take_into_tree(child);
            child = 0;
        }
    }
    take_into_tree(child);
}

// Calls visit(tid) for each thread of the process for as long as it
// returns true.
template <typename Visit>
void for_each_thread(pid_t pid, Visit visit) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    int tasks = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return;
    bool going = true;
    for (ssize_t got; going && (got = getdents64(tasks, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; going && at < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            long tid = std::strtol(entry->d_name, nullptr, 10);
            if (tid > 0) going = visit(tid);
        }
    }
    close(tasks);
}

// Every thread of a process has children of its own; each thread is read
// once it has stopped.
void take_children_of(pid_t pid, long long deadline) {
    for_each_thread(pid, [&](long tid) {
        char stat_path[64];
        std::snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%ld/stat", static_cast<int>(pid), tid);
        wait_until_halted(stat_path, deadline);
        take_children_of_task(pid, tid);
        return true;
    });
}

// A process has died once each of its threads has: the first to go leaves
// a zombie behind while the others are still on their way out.
bool all_threads_dead(pid_t pid) {
    bool dead = true;
    for_each_thread(pid, [&](long tid) {
        char stat_path[64];
        std::snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%ld/stat", static_cast<int>(pid), tid);
        char state = state_of(stat_path);
        dead = state == 0 || state == 'Z' || state == 'X' || state == 'x';
        return dead;
    });
    return dead;
}

}  // namespace

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

char process_state(const char* text, std::size_t length) {
    // The command name in parentheses may itself hold ") ", so the state
    // follows the last closing parenthesis.
    const char* close_paren = nullptr;
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == ')') close_paren = text + i;
    if (!close_paren || close_paren + 2 >= text + length || close_paren[1] != ' ') return 0;
    return close_paren[2];
}

bool is_halted_state(char state) {
    return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x';
}

bool wait_until_dead(pid_t pid, long long deadline) {
    // A pidfd turns readable once the whole process has died; without pidfd
    // support its threads are polled.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (ended < 0) {
        if (errno == ESRCH) return true;  // gone, and already reaped
        for (int round = 0; !all_threads_dead(pid); ++round) {
            if (monotonic_ms() >= deadline) return false;
            pause_briefly(round);
        }
        return true;
    }
    int got;
    do {
        long long left = deadline - monotonic_ms();
        pollfd watch{ended, POLLIN, 0};
        got = poll(&watch, 1, left > 0 ? static_cast<int>(left) : 0);
    } while (got < 0 && errno == EINTR);
    close(ended);
    return got > 0;
}

int end_process_tree(pid_t root) {
    tree_size = 0;
    take_into_tree(root);
    const long long freeze_deadline = monotonic_ms() + FREEZE_TIME_LIMIT_MS;
    for (int i = 0; i < tree_size; ++i) take_children_of(tree[i], freeze_deadline);

    for (int i = 0; i < tree_size; ++i) kill(tree[i], SIGKILL);
    const long long death_deadline = monotonic_ms() + DEATH_TIME_LIMIT_MS;
    for (int i = 0; i < tree_size; ++i) wait_until_dead(tree[i], death_deadline);
    return tree_size;
}
