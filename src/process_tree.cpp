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

// A death that sends no SIGCHLD here (not this process's child) is looked
// for this often; else SIGCHLD wakes the walk, every OWN_DEATH_STEP_MS at most.
constexpr int WALK_STEP_MS = 5;
constexpr int OWN_DEATH_STEP_MS = 100;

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
};

// The processes the walk has taken, in the order they were found.
struct tree_walk {
    member* items = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    pid_t self = getpid();
    bool adopting = false;   // orphans come back here
    // Children are held by a pidfd while they are checked and killed. A
    // syscall filter may kill whoever calls pidfd_open: there, children of
    // a killed own child (which can fork no more, and reap nothing unless
    // it ignores SIGCHLD) are signalled by pid, as on a kernel without pidfds.
    bool pidfds_for_all = true;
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

// The dead are no members: their pids may be new processes' (the root's
// alone is kept, dead or not).
bool is_member(const tree_walk& walk, pid_t pid) {
    for (std::size_t i = 0; i < walk.count; ++i)
        if (walk.items[i].pid == pid && !walk.items[i].dead) return true;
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
// back here) once a pidfd holds it; or, `listed_alive` (listed while the
// parent could still reap it, which it can no more), wherever it went.
bool take_child_of(tree_walk& walk, pid_t parent, bool parent_killed_own, pid_t child, bool listed_alive = false) {
    if (is_member(walk, child)) return false;
    const int pidfd = walk.pidfds_for_all || !parent_killed_own ? open_pidfd(child) : (errno = ENOSYS, -1);
    if (pidfd < 0 && errno == ESRCH) return false;  // gone already
    if (pidfd < 0 && errno != ENOSYS) note_unfollowed(walk.report, errno);
    // Checked after the pidfd was opened: a pid reused before has another parent.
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

// Adds the children of `parent` to `children`, a failure noted.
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

// Notes a member's death and reaps it if it is this process's child, so
// that the dead never pile up (their pids stay taken while they are zombies).
void note_death(member& m) {
    m.dead = true;
    // Come back here, it is this process's zombie, whose pid is nobody
    // else's. If not, the pid names no child of this process (ECHILD), or
    // one alive (WNOHANG reaps nothing), or one of the supervisor's own.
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

// One pass: kills what is not killed yet, reading its children first where
// only that finds them, and then once more (killed, it can fork no more);
// notes deaths, and takes what deaths hand back here. How many are alive.
// It ends by `until`, however fast the tree forks.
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
            // Past the walk's deadline nothing more is taken or looked at:
            // the root's death alone is still waited for.
            if (until.passed() && i > 0) {
                ++alive;
                continue;
            }
            // Without a subreaper its children must be read before it dies,
            // or they go to init unseen; with one, an own child is killed first.
            // Listed just before the kill and at once after it (killed, it
            // can fork no more), taken after both: what it forked in between
            // is in the second list unless it has died in that instant.
            pid_list children;
            if (!walk.items[i].killed && (!walk.adopting || !walk.items[i].own)) note_listing(walk, walk.items[i].pid, children);
            if (!walk.items[i].killed) {
                kill_member(walk.report, walk.items[i].own ? -1 : walk.items[i].pidfd, walk.items[i].pid);
                walk.items[i].killed = true;
            }
            // With a subreaper, read before it has died all the same: its
            // children are killed before they can act on its death, however
            // slowly it dies.
            if (!walk.items[i].listed) {
                walk.items[i].listed = true;
                note_listing(walk, walk.items[i].pid, children);
            }
            const pid_t pid = walk.items[i].pid;
            const bool own = walk.items[i].own;
            for (std::size_t k = 0; k < children.count; ++k) take_child_of(walk, pid, own, children.items[k], true);
            free_pid_list(children);
            member& m = walk.items[i];  // after the reading, which may move it
            if (has_died(m)) {
                note_death(m);
                deaths = true;
                continue;
            }
            ++alive;
            if (!m.own) walk.others_alive = true;
        }
        drop_dead(walk);
    } while (deaths && walk.adopting && !until.passed());
    return alive;
}

}  // namespace

void adopt_orphans() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) adoption_refused = errno;
}

walk_report end_process_tree(pid_t root, int root_wait_ms, const run_cgroup& cgroup) {
    tree_walk walk;
    walk.report.not_adopted_error = adoption_refused;
    int adopting = 0;
    walk.adopting = prctl(PR_GET_CHILD_SUBREAPER, &adopting, 0UL, 0UL, 0UL) == 0 && adopting != 0;
    walk.pidfds_for_all = prctl(PR_GET_SECCOMP, 0UL, 0UL, 0UL, 0UL) == 0;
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
        walk.report.cgroup_killed = kill_run_cgroup(cgroup);
        walk.report.root_died = wait_for_child(root, deadline::in_ms(root_wait_ms));
        if (walk.report.root_died) waitpid(root, nullptr, WNOHANG);
        return walk.report;
    }
    const deadline root_until = deadline::in_ms(root_wait_ms);
    const deadline others_until = deadline::in_ms(DEATH_TIME_LIMIT_MS);
    // A tree another user owns cannot keep the walk going; the root gets
    // longer (bounds.h).
    std::size_t alive = pass(walk, others_until);
    // What the pass could not see (forked as it read, or gone out of sight).
    walk.report.cgroup_killed = kill_run_cgroup(cgroup);
    while (alive > 0) {
        if (others_until.passed() && (walk.items[0].dead || root_until.passed())) break;
        // An own child's death sends SIGCHLD; another's is looked for.
        wait_for_sigchld(others_until.passed() ? root_until : others_until.earlier(root_until),
                         walk.others_alive ? WALK_STEP_MS : OWN_DEATH_STEP_MS);
        alive = pass(walk, others_until);
    }
    // It may have died since the last pass looked.
    if (!walk.items[0].dead && has_died(walk.items[0])) note_death(walk.items[0]);
    walk.report.root_died = walk.items[0].dead;
    return walk.report;
}
