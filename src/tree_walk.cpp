#include "tree_walk.h"

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>

#include "spawn.h"

#if CUTOFFRUN_HAVE_PIDFD
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#endif

namespace {

// A pidfd for `pid`, or -1 with errno: ENOSYS where the kernel, the C
// library or a sandbox has none (a container's EPERM counts the same).
int open_pidfd(pid_t pid) {
#if CUTOFFRUN_HAVE_PIDFD
    const int fd = pidfd_open(pid, 0);
    if (fd < 0 && errno == EPERM) errno = ENOSYS;
    return fd;
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// SIGKILL through a pidfd; by pid when the call is not to be had.
bool kill_through(int pidfd, pid_t pid) {
#if CUTOFFRUN_HAVE_PIDFD
    if (pidfd >= 0) {
        if (pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) == 0) return true;
        if (errno != ENOSYS && errno != EPERM) return false;
    }
#else
    (void)pidfd;
#endif
    return kill(pid, SIGKILL) == 0;
}

// The dead are no members: their pids may be new processes' (the root's
// alone is kept, dead or not).
bool is_member(const tree_walk& walk, pid_t pid) {
    for (std::size_t i = 0; i < walk.count; ++i)
        if (walk.items[i].pid == pid && !walk.items[i].dead) return true;
    return false;
}

}  // namespace

void note_unfollowed(walk_report& report, int error) {
    if (report.unfollowed_error == 0) report.unfollowed_error = error;
}

// SIGKILL, counted; a refusal is noted (one already gone is no refusal).
void kill_member(walk_report& report, int pidfd, pid_t pid) {
    if (kill_through(pidfd, pid)) {
        ++report.killed;
    } else if (errno != ESRCH && report.refused < 0) {
        report.refused = pid;
        report.refused_error = errno;
    }
}

// Takes a process into the walk; without memory for it, kills it as it is.
void take(tree_walk& walk, const member& found) {
    if (walk.count == walk.capacity) {
        const std::size_t capacity = walk.capacity == 0 ? 32 : walk.capacity * 2;
        void* grown = std::realloc(walk.items, capacity * sizeof(member));
        if (grown == nullptr) {
            note_unfollowed(walk.report, ENOMEM);
            kill_member(walk.report, found.pidfd, found.pid);
            if (found.pidfd >= 0) close(found.pidfd);
            return;
        }
        walk.items = static_cast<member*>(grown);
        walk.capacity = capacity;
    }
    walk.items[walk.count++] = found;
}

// Takes a child of `parent` if, once a pidfd holds it, it is still that parent's (a pid reused
// before has another parent) or has come back here; or, `listed_alive` (listed while the parent
// could still reap it, which it can no more), wherever it went.
bool take_child_of(tree_walk& walk, pid_t parent, bool parent_killed_own, pid_t child, bool listed_alive) {
    if (is_member(walk, child)) return false;
    const int pidfd = walk.pidfds_for_all || !parent_killed_own ? open_pidfd(child) : (errno = ENOSYS, -1);
    if (pidfd < 0 && errno == ESRCH) return false;  // gone already
    if (pidfd < 0 && errno != ENOSYS) note_unfollowed(walk.report, errno);
    process_stat stat;
    const int read = read_process_stat(child, stat);
    if (read != 0 && read != -ENOENT) note_unfollowed(walk.report, -read);
    const bool parent_is_known = stat.parent == parent || stat.parent == walk.self ||
                                 (listed_alive && stat.start_ticks >= walk.since && walk.since >= 0);
    if (read != 0 || !parent_is_known || has_ended(stat) ||
        (stat.parent == walk.self && is_own_process(child, stat.group))) {
        if (pidfd >= 0) close(pidfd);
        return false;
    }
    take(walk, {child, pidfd, stat.start_ticks, false});
    return true;
}

void note_listing(tree_walk& walk, pid_t parent, pid_list& children) {
    const int listed = list_children(parent, children);
    if (listed != 0 && listed != -ENOENT) note_unfollowed(walk.report, -listed);
}

// Takes this process's children that belong to the walk: none until the
// root's start is known, which a failed read may have put off.
void take_own_children(tree_walk& walk) {
    process_stat root;  // a failed read was said when the walk began
    if (walk.since < 0 && read_process_stat(walk.items[0].pid, root) == 0) walk.since = root.start_ticks;
    if (walk.since < 0) return;
    pid_list children;
    const int listed = list_children(walk.self, children);
    if (listed != 0) note_unfollowed(walk.report, -listed);
    for (std::size_t i = 0; i < children.count; ++i) {
        const pid_t child = children.items[i];
        if (is_member(walk, child)) continue;
        process_stat stat;
        const int read = read_process_stat(child, stat);
        if (read != 0) {
            if (read != -ENOENT) note_unfollowed(walk.report, -read);
            continue;
        }
        // Older than the walk's root (the caller's), or the supervisor's own.
        if (stat.start_ticks < walk.since || is_own_process(child, stat.group)) continue;
        // Dead already (a member that came back here as it died): reaped.
        if (has_ended(stat)) {
            waitpid(child, nullptr, WNOHANG);
            continue;
        }
        take(walk, {child, -1, stat.start_ticks, true});
    }
    free_pid_list(children);
}

bool has_died(const member& m) {
    if (m.own) return child_has_died(m.pid);
    if (m.pidfd >= 0) return poll_until(m.pidfd, POLLIN, deadline{0}) > 0;
    process_stat stat;
    const int read = read_process_stat(m.pid, stat);
    return read == -ENOENT || (read == 0 && (has_ended(stat) || stat.start_ticks != m.start_ticks));
}

// Reaps a dead member if it is this process's child, so that zombies (whose pids stay taken)
// never pile up.
void note_death(member& m) {
    m.dead = true;
    // One come back here is this process's zombie, whose pid is nobody else's; any other pid names
    // no child (ECHILD), one alive (WNOHANG reaps nothing) or one of the supervisor's own.
    if (m.own || !is_own_process(m.pid, -1)) waitpid(m.pid, nullptr, WNOHANG);
    if (m.pidfd >= 0) close(m.pidfd);
    m.pidfd = -1;
}

// Drops the dead but the root: what is left is what the walk still waits for.
void drop_dead(tree_walk& walk) {
    std::size_t kept = 1;
    for (std::size_t i = 1; i < walk.count; ++i)
        if (!walk.items[i].dead) walk.items[kept++] = walk.items[i];
    walk.count = kept;
}
