#include "process_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bounds.h"
#include "clock.h"
#include "proc_files.h"
#include "spawn.h"

namespace {

// A killed process alive this long is stuck in the kernel (a healthy one
// dies within milliseconds): only then are its children read from /proc, so
// that an unkillable client cannot keep its ssh alive.
constexpr int UNDEAD_AFTER_MS = 100;
// A death that sends no SIGCHLD here (not this process's child) is looked
// for this often; else SIGCHLD wakes the walk, every UNDEAD_AFTER_MS at most.
constexpr int WALK_STEP_MS = 5;

// errno of the refusal to make this process a subreaper; 0 when it is one.
int adoption_refused = 0;

struct member {
    pid_t pid;
    int pidfd;             // -1 when none is held (own children need none)
    long long start_ticks; // to tell it from a process that took its pid later
    bool own;              // a child of this process when it was taken
    bool killed = false;
    bool dead = false;
    bool listed = false;   // its children have been read since it was killed
    long long killed_at_ms = 0;
};

// The processes the walk has taken, in the order they were found.
struct tree_walk {
    member* items = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    pid_t self = getpid();
    bool adopting = false;   // orphans come back here
    long long since = -1;    // own children started at this tick or later belong to the walk (-1: not known yet)
    bool others_alive = false;  // processes whose death sends no SIGCHLD here
    walk_report report;

    ~tree_walk() {
        for (std::size_t i = 0; i < count; ++i)
            if (items[i].pidfd >= 0) close(items[i].pidfd);
        std::free(items);
    }
};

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

bool is_member(const tree_walk& walk, pid_t pid) {
    for (std::size_t i = 0; i < walk.count; ++i)
        if (walk.items[i].pid == pid) return true;
    return false;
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

// A child of `parent`, taken when it is still that parent's (or has come
// back here) once a pidfd holds it.
bool take_child_of(tree_walk& walk, pid_t parent, pid_t child) {
    if (is_member(walk, child)) return false;
    const int pidfd = open_pidfd(child);
    if (pidfd < 0 && errno == ESRCH) return false;  // gone already
    if (pidfd < 0 && errno != ENOSYS) note_unfollowed(walk.report, errno);
    // Checked after the pidfd was opened: a pid reused before has another parent.
    process_stat stat;
    const int read = read_process_stat(child, stat);
    if (read != 0 && read != -ENOENT) note_unfollowed(walk.report, -read);
    if (read != 0 || (stat.parent != parent && stat.parent != walk.self) || has_ended(stat) ||
        (stat.parent == walk.self && is_own_process(child, stat.group))) {
        if (pidfd >= 0) close(pidfd);
        return false;
    }
    take(walk, {child, pidfd, stat.start_ticks, false});
    return true;
}

// Reads the children of `parent` into the walk; how many were new.
int read_children(tree_walk& walk, pid_t parent) {
    pid_list children;
    const int listed = list_children(parent, children);
    if (listed != 0 && listed != -ENOENT) note_unfollowed(walk.report, -listed);
    int taken = 0;
    for (std::size_t i = 0; i < children.count; ++i) taken += take_child_of(walk, parent, children.items[i]);
    free_pid_list(children);
    return taken;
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

// One pass: kills what is not killed yet, reads the children of what seems
// stuck, notes deaths, and takes what deaths hand back here. How many are
// alive. A process that keeps forking is read until `until` at most.
std::size_t pass(tree_walk& walk, deadline until) {
    std::size_t alive;
    bool deaths;
    do {
        if (walk.adopting) take_own_children(walk);
        alive = 0;
        deaths = false;
        walk.others_alive = false;
        for (std::size_t i = 0; i < walk.count; ++i) {
            if (walk.items[i].dead) continue;
            // Without a subreaper its children must be read before it dies,
            // or they go to init unseen.
            if (!walk.items[i].killed && (!walk.adopting || !walk.items[i].own))
                while (read_children(walk, walk.items[i].pid) > 0 && !until.passed()) {
                }
            member& m = walk.items[i];  // after the reading, which may move it
            if (!m.killed) {
                kill_member(walk.report, m.own ? -1 : m.pidfd, m.pid);
                m.killed = true;
                m.killed_at_ms = monotonic_ms();
            }
            if (has_died(m)) {
                m.dead = true;
                deaths = true;
                continue;
            }
            ++alive;
            if (!m.own) walk.others_alive = true;
            // Killed, it can fork no more: one reading finds all it will have.
            if (!m.listed && (!walk.adopting || monotonic_ms() - m.killed_at_ms >= UNDEAD_AFTER_MS)) {
                m.listed = true;
                read_children(walk, m.pid);
            }
        }
    } while (deaths && walk.adopting);
    return alive;
}

}  // namespace

void adopt_orphans() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) adoption_refused = errno;
}

walk_report end_process_tree(pid_t root, int root_wait_ms) {
    tree_walk walk;
    walk.report.not_adopted_error = adoption_refused;
    int adopting = 0;
    walk.adopting = prctl(PR_GET_CHILD_SUBREAPER, &adopting, 0UL, 0UL, 0UL) == 0 && adopting != 0;
    // A /proc that could not be read for a moment is no missing /proc: the
    // walk goes on with what it can read, and says the rest.
    const int proc = check_proc();
    process_stat root_stat;
    const int read = proc == -ENOENT ? -ENOENT : read_process_stat(root, root_stat);
    walk.report.no_proc = read == -ENOENT;
    if (!walk.report.no_proc) {
        note_unfollowed(walk.report, proc != 0 ? -proc : -read);  // 0: nothing to say
        if (read == 0) walk.since = root_stat.start_ticks;
        take(walk, {root, -1, walk.since, true});
    }
    if (walk.count == 0) {
        // Nothing but the root can be found, or no memory to follow it.
        kill_member(walk.report, -1, root);
        walk.report.root_died = wait_for_child(root, deadline::in_ms(root_wait_ms));
        if (walk.report.root_died) waitpid(root, nullptr, WNOHANG);
        return walk.report;
    }
    const deadline root_until = deadline::in_ms(root_wait_ms);
    const deadline others_until = deadline::in_ms(DEATH_TIME_LIMIT_MS);
    // A tree another user owns cannot keep the walk going; the root gets
    // longer (bounds.h).
    while (pass(walk, others_until) > 0) {
        if (others_until.passed() && (walk.items[0].dead || root_until.passed())) break;
        // An own child's death sends SIGCHLD; another's is looked for.
        wait_for_sigchld(others_until.passed() ? root_until : others_until.earlier(root_until),
                         walk.others_alive ? WALK_STEP_MS : UNDEAD_AFTER_MS);
    }
    // It may have died since the last pass looked.
    if (!walk.items[0].dead) walk.items[0].dead = has_died(walk.items[0]);
    walk.report.root_died = walk.items[0].dead;
    // The dead, whether own children or come back here (any other: ECHILD).
    for (std::size_t i = 0; i < walk.count; ++i)
        if (walk.items[i].dead) waitpid(walk.items[i].pid, nullptr, WNOHANG);
    return walk.report;
}
