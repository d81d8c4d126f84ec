#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"

namespace {

// A /proc/PID/stat line is a few hundred bytes; what matters of it (the
// state and the start time) comes early.
char stat_text[1024];
alignas(8) char entries[4096];
char piece[4096];

// The processes found so far, in the order they were stopped, and every
// pid looked at (found, or not ours to signal).
struct tree_walk {
    pid_list found;
    pid_list seen;
    ~tree_walk() {
        free_pid_list(found);
        free_pid_list(seen);
    }
};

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

// Reads the start of a /proc file into `buffer`; returns its length, or -1
// when it cannot be read (the process is gone).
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

long long start_time_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    ssize_t length = read_proc_file(path, stat_text, sizeof stat_text);
    return length > 0 ? process_start_time(stat_text, static_cast<size_t>(length)) : -1;
}

// Reads the digits at `at` as a number and moves past them. False when
// there are none, or too many for a long long.
bool read_decimal(const char*& at, const char* end, long long& value) {
    const char* digits = at;
    value = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        if (value > (LLONG_MAX - 9) / 10) return false;
        value = value * 10 + (*at - '0');
    }
    return at > digits;
}

// What cpu_time_and_wait_ms says of a process; -1 once it is gone.
long long cpu_ms_of(const char* schedstat_path) {
    char text[96];
    ssize_t length = read_proc_file(schedstat_path, text, sizeof text);
    return length > 0 ? cpu_time_and_wait_ms(text, static_cast<std::size_t>(length)) : -1;
}

void wait_until_halted(const char* stat_path, long long deadline) {
    for (int round = 0;; ++round) {
        char state = state_of(stat_path);
        if (state == 0 || is_halted_state(state) || monotonic_ms() >= deadline) return;
        pause_briefly(round);
    }
}

void take_into_tree(tree_walk& walk, pid_t pid) {
    if (pid <= 0 || has_pid(walk.seen, pid)) return;
    if (!add_pid(walk.seen, pid)) {
        kill(pid, SIGKILL);  // no memory to follow it: killed where it stands
        return;
    }
    if (kill(pid, SIGSTOP) != 0) return;  // gone, or not ours to signal
    if (!add_pid(walk.found, pid)) kill(pid, SIGKILL);
}

// Adds the children of one thread to `children`, read whole however many
// there are.
void add_children_of_task(pid_t pid, long tid, pid_list& children) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%ld/children", static_cast<int>(pid), tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    pid_list_parser parser;
    for (ssize_t got; (got = read(fd, piece, sizeof piece)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        parse_pid_list(parser, piece, static_cast<size_t>(got), children);
    }
    finish_pid_list(parser, children);
    close(fd);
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
// once it has stopped (`halted`), or at once for this process itself.
void add_children_of(pid_t pid, long long deadline, bool halted, pid_list& children) {
    for_each_thread(pid, [&](long tid) {
        if (halted) {
            char stat_path[64];
            std::snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%ld/stat", static_cast<int>(pid), tid);
            wait_until_halted(stat_path, deadline);
        }
        add_children_of_task(pid, tid, children);
        return true;
    });
}

// Stops, top down, what lies below the processes found so far, from
// `from` on.
void stop_descendants(tree_walk& walk, size_t from, long long deadline) {
    pid_list children;
    for (size_t i = from; i < walk.found.count; ++i) {
        children.count = 0;
        add_children_of(walk.found.items[i], deadline, true, children);
        for (size_t c = 0; c < children.count; ++c) take_into_tree(walk, children.items[c]);
    }
    free_pid_list(children);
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

// Kills what was found and waits, bounded, for all of it to die. Returns
// the time of the kill.
long long kill_found(const tree_walk& walk) {
    for (size_t i = 0; i < walk.found.count; ++i) kill(walk.found.items[i], SIGKILL);
    const long long killed = monotonic_ms();
    for (size_t i = 0; i < walk.found.count; ++i) wait_until_dead(walk.found.items[i], killed + DEATH_TIME_LIMIT_MS);
    return killed;
}

}  // namespace

char process_state(const char* text, std::size_t length) {
    // The command name in parentheses may itself hold ") ", so the state
    // follows the last closing parenthesis.
    const char* close_paren = nullptr;
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == ')') close_paren = text + i;
    if (!close_paren || close_paren + 2 >= text + length || close_paren[1] != ' ') return 0;
    return close_paren[2];
}

long long process_start_time(const char* text, std::size_t length) {
    if (process_state(text, length) == 0) return -1;
    const char* end = text + length;
    const char* at = text;
    for (const char* p = text; p < end; ++p)
        if (*p == ')') at = p + 2;  // the state, the third field
    // The start time is the 22nd field, 19 after the state.
    for (int field = 3; field < 22; ++field) {
        while (at < end && *at != ' ') ++at;
        if (at == end) return -1;
        ++at;
    }
    long long value = 0;
    return read_decimal(at, end, value) ? value : -1;
}

bool is_halted_state(char state) {
    return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x';
}

bool add_pid(pid_list& list, pid_t pid) {
    if (list.count == list.capacity) {
        const size_t capacity = list.capacity == 0 ? 64 : list.capacity * 2;
        void* grown = std::realloc(list.items, capacity * sizeof(pid_t));
        if (grown == nullptr) return false;
        list.items = static_cast<pid_t*>(grown);
        list.capacity = capacity;
    }
    list.items[list.count++] = pid;
    return true;
}

bool has_pid(const pid_list& list, pid_t pid) {
    for (size_t i = 0; i < list.count; ++i)
        if (list.items[i] == pid) return true;
    return false;
}

void free_pid_list(pid_list& list) {
    std::free(list.items);
    list = pid_list{};
}

void parse_pid_list(pid_list_parser& parser, const char* text, std::size_t size, pid_list& pids) {
    for (std::size_t i = 0; i < size; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            // A number too large to be a pid is read to its end, then dropped.
            if (parser.value <= INT_MAX) parser.value = parser.value * 10 + (c - '0');
            parser.in_number = true;
        } else {
            finish_pid_list(parser, pids);
        }
    }
}

void finish_pid_list(pid_list_parser& parser, pid_list& pids) {
    // A pid there is no memory for is dropped; the walk kills what it
    // cannot follow.
    if (parser.in_number && parser.value > 0 && parser.value <= INT_MAX) add_pid(pids, static_cast<pid_t>(parser.value));
    parser = pid_list_parser{};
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

long long cpu_time_and_wait_ms(const char* text, std::size_t length) {
    // "RUN_NS QUEUED_NS TIMESLICES\n"
    const char* end = text + length;
    const char* at = text;
    long long total_ns = 0;
    for (int field = 0; field < 2; ++field) {
        long long value = 0;
        if (!read_decimal(at, end, value) || at == end || *at != ' ' || value > LLONG_MAX - total_ns) return -1;
        ++at;
        total_ns += value;
    }
    return total_ns / 1000000;
}

long long next_look_in_ms(long long elapsed_ms, long long cpu_ms, char state, int asleep_limit_ms) {
    if (cpu_ms >= 0 && state == 'R') return RUNNABLE_RECHECK_MS;
    const long long asleep = cpu_ms >= 0 ? elapsed_ms - cpu_ms : elapsed_ms;
    return asleep < asleep_limit_ms ? asleep_limit_ms - asleep : -1;
}

bool wait_until_dead_or_stuck(pid_t pid, int asleep_limit_ms, long long last) {
    char stat_path[64], schedstat_path[64];
    std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", static_cast<int>(pid));
    std::snprintf(schedstat_path, sizeof schedstat_path, "/proc/%d/schedstat", static_cast<int>(pid));
    const long long began = monotonic_ms();
    const long long cpu_before = cpu_ms_of(schedstat_path);
    long long look = began + asleep_limit_ms;
    for (;;) {
        if (wait_until_dead(pid, look < last ? look : last)) return true;
        const long long now = monotonic_ms();
        if (now >= last) return false;
        const char state = state_of(stat_path);
        const long long cpu_now = cpu_ms_of(schedstat_path);
        const long long cpu_ms = cpu_before >= 0 && cpu_now >= 0 ? cpu_now - cpu_before : -1;
        const long long next = next_look_in_ms(now - began, cpu_ms, state, asleep_limit_ms);
        if (next < 0) return false;
        look = now + next;
    }
}

int end_process_tree(pid_t root) {
    tree_walk walk;
    take_into_tree(walk, root);
    stop_descendants(walk, 0, monotonic_ms() + FREEZE_TIME_LIMIT_MS);
    kill_found(walk);
    return static_cast<int>(walk.found.count);
}

void set_apart_earlier_children() {
    // Read while this process is one thread, so every child it has is
    // listed under that thread; into a few bytes of stack, so that a run
    // with no children dirties no page for it.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
    char text[16];
    if (read_proc_file(path, text, sizeof text) <= 0) return;
    // The kernel counts a start time as boot-clock nanoseconds divided
    // down to clock ticks.
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) ticks_per_second = 100;
    const long long tick_ns = 1000000000LL / ticks_per_second;
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return;
    const long long next = ((now.tv_sec * 1000000000LL + now.tv_nsec) / tick_ns + 1) * tick_ns;
    const timespec wake_up{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &wake_up, nullptr) == EINTR) {
    }
}

bool end_run_processes(pid_t client, pid_t timer) {
    const pid_t self = getpid();
    const long long client_start = start_time_of(client);
    const long long freeze_deadline = monotonic_ms() + FREEZE_TIME_LIMIT_MS;
    tree_walk walk;
    take_into_tree(walk, client);
    add_pid(walk.seen, timer);
    // Orphans come back here while the walk goes on (a process not yet
    // stopped may end and leave its children): this process's children are
    // read again until no new one turns up.
    pid_list children;
    for (size_t done = 0;;) {
        stop_descendants(walk, done, freeze_deadline);
        done = walk.found.count;
        if (client_start < 0) break;
        children.count = 0;
        add_children_of(self, freeze_deadline, false, children);
        for (size_t i = 0; i < children.count; ++i) {
            pid_t child = children.items[i];
            if (!has_pid(walk.seen, child) && start_time_of(child) >= client_start) take_into_tree(walk, child);
        }
        if (walk.found.count == done) break;
    }
    free_pid_list(children);
    const long long killed = kill_found(walk);
    const bool client_dead = wait_until_dead(client, killed + KILLED_CHILD_WAIT_MS);
    // The killed orphans are this process's children too: none is left a
    // zombie.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return client_dead;
}
