#include "proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "ascii.h"

namespace {

// Reads the digits at `at` and moves past them; false when none, or too many for a long long.
bool read_decimal(const char*& at, const char* end, long long& value) {
    const char* digits = at;
    value = 0;
    for (; at < end && is_digit(*at); ++at) {
        if (value > (LLONG_MAX - 9) / 10) return false;
        value = value * 10 + (*at - '0');
    }
    return at > digits;
}

// A stat line is a few hundred bytes; what matters of it comes early.
constexpr std::size_t STAT_SIZE = 512;

int open_proc(const char* path, int flags) {
    const int fd = open(path, flags | O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

// The threads of `pid`. 0, or -errno as list_children.
int list_threads(pid_t pid, pid_list& threads) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    const int tasks = open_proc(path, O_DIRECTORY);
    if (tasks < 0) return tasks;
    alignas(8) char entries[2048];
    int result = 0;
    for (;;) {
        const long got = read_entries(tasks, entries, sizeof entries);
        if (got < 0) result = static_cast<int>(got);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const long tid = std::strtol(entry_name(entries, at), nullptr, 10);
            if (tid > 0 && !add_pid(threads, static_cast<pid_t>(tid))) result = -ENOMEM;
        }
    }
    close(tasks);
    return result;
}

}  // namespace

bool parse_process_stat(const char* text, std::size_t length, process_stat& stat) {
    // The last ") " ends the command name; the state, field 3 of the line, follows it.
    const char* at = nullptr;
    for (std::size_t i = 0; i + 2 < length; ++i)
        if (text[i] == ')' && text[i + 1] == ' ') at = text + i + 2;
    if (at == nullptr) return false;
    const char* end = text + length;
    stat = process_stat{*at};
    long long value = 0;
    for (int field = 3; field <= 22 && at < end; ++field) {
        const bool number = read_decimal(at, end, value);
        if (field == 4) stat.parent = number && value <= INT_MAX ? static_cast<pid_t>(value) : -1;
        if (field == 5) stat.group = number && value <= INT_MAX ? static_cast<pid_t>(value) : -1;
        if (field == 20) stat.threads = number ? value : -1;
        if (field == 22) stat.start_ticks = number ? value : -1;
        while (at < end && *at != ' ') ++at;
        if (at < end) ++at;
    }
    return true;
}

bool has_ended(const process_stat& stat) {
    return (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') && stat.threads <= 1;
}

bool add_pid(pid_list& list, pid_t pid) {
    if (list.count == list.capacity) {
        const std::size_t capacity = list.capacity == 0 ? 64 : list.capacity * 2;
        void* grown = std::realloc(list.items, capacity * sizeof(pid_t));
        if (grown == nullptr) return false;
        list.items = static_cast<pid_t*>(grown);
        list.capacity = capacity;
    }
    list.items[list.count++] = pid;
    return true;
}

void free_pid_list(pid_list& list) {
    std::free(list.items);
    list = pid_list{};
}

void parse_pid_list(pid_list_parser& parser, const char* text, std::size_t size, pid_list& pids) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (is_digit(c)) {
            // A number too large to be a pid is read to its end, then dropped.
            if (parser.value <= INT_MAX) parser.value = parser.value * 10 + (c - '0');
            parser.in_number = true;
        } else {
            finish_pid_list(parser, pids);
        }
    }
}

bool finish_pid_list(pid_list_parser& parser, pid_list& pids) {
    if (parser.in_number && parser.value > 0 && parser.value <= INT_MAX &&
        !add_pid(pids, static_cast<pid_t>(parser.value)))
        parser.lost = true;
    parser.value = 0;
    parser.in_number = false;
    return !parser.lost;
}

long read_small_file(int dir, const char* path, char* buffer, std::size_t size) {
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    long result = fd < 0 ? -errno : 0;
    std::size_t used = 0;
    while (fd >= 0 && used < size) {
        const ssize_t got = read(fd, buffer + used, size - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) result = -errno;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (fd >= 0) close(fd);
    if (result == -ESRCH) return -ENOENT;  // a task that died as it was read
    return result < 0 ? result : static_cast<long>(used);
}

int read_process_stat(pid_t pid, process_stat& stat) {
    char path[64], text[STAT_SIZE];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const long length = read_small_file(AT_FDCWD, path, text, sizeof text);
    if (length < 0) return static_cast<int>(length);
    return parse_process_stat(text, static_cast<std::size_t>(length), stat) ? 0 : -ENOENT;
}

int list_children(pid_t pid, pid_list& children) {
    pid_list threads;
    int result = list_threads(pid, threads);
    for (std::size_t i = 0; i < threads.count; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), threads.items[i]);
        const int fd = open_proc(path, 0);
        if (fd < 0) {
            if (fd != -ENOENT) result = fd;  // a thread that ended had no children left
            continue;
        }
        pid_list_parser parser;
        char piece[512];
        for (;;) {
            const ssize_t got = read(fd, piece, sizeof piece);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno != ESRCH) result = -errno;
            if (got <= 0) break;
            parse_pid_list(parser, piece, static_cast<std::size_t>(got), children);
        }
        if (!finish_pid_list(parser, children)) result = -ENOMEM;
        close(fd);
    }
    free_pid_list(threads);
    return result;
}

long read_entries(int fd, char* buffer, std::size_t size) {
    for (;;) {
        // The C libraries differ in the type they declare for the buffer;
        // the kernel fills it with the same records either way.
        const long got = getdents64(fd, reinterpret_cast<dirent*>(buffer), size);
        if (got >= 0) return got;
        if (errno != EINTR) return -errno;
    }
}

const char* entry_name(const char* buffer, long& at) {
    const dirent* entry = reinterpret_cast<const dirent*>(buffer + at);
    at += entry->d_reclen;
    return entry->d_name;
}

int check_proc() {
    char text[STAT_SIZE];
    const long length = read_small_file(AT_FDCWD, "/proc/self/stat", text, sizeof text);
    if (length < 0) return static_cast<int>(length);
    return length > 0 && std::atoi(text) == getpid() ? 0 : -ENOENT;
}
