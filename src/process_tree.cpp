#include "process_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bounds.h"
#include "clock.h"
#include "proc_files.h"
#include "process_wait.h"

namespace {

struct member {
    pid_t pid;
    int pidfd;  // -1 when none could be held
};

// The processes killed so far, in the order they were found.
struct tree_walk {
    member* items = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    std::size_t listed = 0;   // members whose children have been read
    std::size_t awaited = 0;  // members whose death has been waited for
    pid_t self = getpid();
    long long since = -1;     // own children started at this tick or later belong to the walk
    pid_t spare = -1;         // an own child that never does
    walk_report report;

    ~tree_walk() {
        for (std::size_t i = 0; i < count; ++i)
            if (items[i].pidfd >= 0) close(items[i].pidfd);
        std::free(items);
    }
};

// The walk needs descriptors of its own (a pidfd for each process, and
// /proc files one at a time), however many the caller left open: the soft
// limit is raised to the hard one while it goes on.
struct descriptor_room {
    rlimit caller{};
    bool raised = false;

    descriptor_room() {
        if (getrlimit(RLIMIT_NOFILE, &caller) != 0 || caller.rlim_cur >= caller.rlim_max) return;
        rlimit wide = caller;
        wide.rlim_cur = caller.rlim_max;
        raised = setrlimit(RLIMIT_NOFILE, &wide) == 0;
    }
    ~descriptor_room() {
        if (raised) setrlimit(RLIMIT_NOFILE, &caller);
    }
};

void note_unfollowed(walk_report& report, int error) {
    if (report.unfollowed_error == 0) report.unfollowed_error = error;
}

bool is_member(const tree_walk& walk, pid_t pid) {
    for (std::size_t i = 0; i < walk.count; ++i)
        if (walk.items[i].pid == pid) return true;
    return false;
}

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Kills a process and takes it into the walk. Without memory to follow it,
// it is killed where it stands.
void take(tree_walk& walk, pid_t pid, int pidfd) {
    const bool sent = pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0
                                 : kill(pid, SIGKILL) == 0;
    if (sent) ++walk.report.killed;
    if (walk.count == walk.capacity) {
        const std::size_t capacity = walk.capacity == 0 ? 32 : walk.capacity * 2;
        void* grown = std::realloc(walk.items, capacity * sizeof(member));
        if (grown == nullptr) {
            note_unfollowed(walk.report, ENOMEM);
            if (pidfd >= 0) close(pidfd);
            return;
        }
        walk.items = static_cast<member*>(grown);
        walk.capacity = capacity;
    }
    walk.items[walk.count++] = {pid, pidfd};
}

// An own child is killed by pid: nobody else can reap it. The pidfd is
// for waiting on its death.
void take_own(tree_walk& walk, pid_t pid) { take(walk, pid, open_pidfd(pid)); }

// A child of member `parent`, as its children file listed it.
void take_child_of(tree_walk& walk, pid_t parent, pid_t child) {
    if (is_member(walk, child)) return;
    const int pidfd = open_pidfd(child);
    if (pidfd < 0 && errno == ESRCH) return;  // gone already
    const bool pinned = pidfd >= 0;
    if (!pinned && errno != ENOSYS) note_unfollowed(walk.report, errno);
    // Checked after the pidfd was opened: if the pid was reused before, the
    // parent is another.
    process_stat stat;
    const int read = read_process_stat(child, 0, stat);
    const bool ours = read == 0 && (stat.parent == parent || stat.parent == walk.self);
    if (read != 0 && read != -ENOENT) note_unfollowed(walk.report, -read);
    if (!ours) {
        if (pinned) close(pidfd);
        return;
    }
    // Without a pidfd (no kernel support, no descriptor left) the pid is
    // signalled as it was checked an instant before.
    take(walk, child, pidfd);
}

// Reads the children of each member not read yet, killing each one found.
void read_members(tree_walk& walk) {
    pid_list children;
    while (walk.listed < walk.count) {
        const pid_t parent = walk.items[walk.listed++].pid;
        children.count = 0;
        const int listed = list_children(parent, children);
        if (listed != 0 && listed != -ENOENT) note_unfollowed(walk.report, -listed);
        for (std::size_t i = 0; i < children.count; ++i) take_child_of(walk, parent, children.items[i]);
    }
    free_pid_list(children);
}

// Takes this process's own children that belong to the walk and are not
// in it yet. Returns how many it took.
int take_own_children(tree_walk& walk) {
    pid_list children;
    const int listed = list_children(walk.self, children);
    if (listed != 0) note_unfollowed(walk.report, -listed);
    int taken = 0;
    for (std::size_t i = 0; i < children.count; ++i) {
        const pid_t child = children.items[i];
        if (child == walk.spare || is_member(walk, child)) continue;
        process_stat stat;
        const int read = read_process_stat(child, 0, stat);
        if (read != 0) {
            if (read != -ENOENT) note_unfollowed(walk.report, -read);
            continue;
        }
        if (stat.start_ticks < walk.since) continue;  // older than the walk's root: the caller's
        take_own(walk, child);
        ++taken;
    }
    free_pid_list(children);
    return taken;
}

// Waits for the members not waited for yet: the root until `root_until`,
// the others until `others_until`. All were killed before, so waiting for
// one after the other takes no longer than the slowest.
void await_deaths(tree_walk& walk, pid_t root, deadline root_until, deadline others_until) {
    for (; walk.awaited < walk.count; ++walk.awaited) {
        const member& m = walk.items[walk.awaited];
        const deadline until = m.pid == root ? root_until : others_until;
        const bool dead = m.pidfd >= 0 ? poll_until(m.pidfd, POLLIN, until) > 0 : wait_until_dead(m.pid, until);
        if (m.pid == root) walk.report.root_died = dead;
    }
}

walk_report walk_from(pid_t root, pid_t spare, int root_wait_ms) {
    descriptor_room room;
    tree_walk walk;
    walk.spare = spare;
    process_stat root_stat;
    if (!proc_is_usable() || read_process_stat(root, 0, root_stat) != 0) {
        // Nothing but the root can be found; it is killed by pid.
        walk.report.no_proc = true;
        if (kill(root, SIGKILL) == 0) ++walk.report.killed;
        walk.report.root_died = wait_until_dead(root, deadline::in_ms(root_wait_ms));
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return walk.report;
    }
    walk.since = root_stat.start_ticks;
    take_own(walk, root);
    const deadline root_until = deadline::in_ms(root_wait_ms);
    const deadline others_until = deadline::in_ms(DEATH_TIME_LIMIT_MS);
    // Bounded as the deaths are: a tree that forks faster than it is killed
    // (which a pending SIGKILL forbids) or one that another user owns
    // cannot keep the walk going.
    do {
        do {
            read_members(walk);
        } while (take_own_children(walk) > 0 && !others_until.passed());
        await_deaths(walk, root, root_until, others_until);
        // Deaths hand their children here.
    } while (take_own_children(walk) > 0 && !others_until.passed());
    read_members(walk);
    await_deaths(walk, root, root_until, others_until);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return walk.report;
}

}  // namespace

walk_report end_process_tree(pid_t root) { return walk_from(root, -1, DEATH_TIME_LIMIT_MS); }

walk_report end_run_processes(pid_t client, pid_t timer) { return walk_from(client, timer, KILLED_CHILD_WAIT_MS); }

void set_apart_earlier_children() {
    // ECHILD: no child at all, the usual case.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) return;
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
