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
#include "tree_walk.h"
#include "spawn.h"

namespace {

// A death that sends no SIGCHLD here (not this process's child) is looked
// for this often; else SIGCHLD wakes the walk, every OWN_DEATH_STEP_MS at most.
constexpr int WALK_STEP_MS = 5;
constexpr int OWN_DEATH_STEP_MS = 100;

// errno of the refusal to make this process a subreaper; 0 when it is one.
int adoption_refused = 0;

// One pass: kills what is not killed yet and takes its children, killed in the same pass; notes
// deaths and takes what they hand back here. How many are alive. It ends by `until`, however
// fast the tree forks.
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
            // Past `until` nothing more is taken or looked at: only the root's death is waited for.
            if (until.passed() && i > 0) {
                ++alive;
                continue;
            }
            // Without a subreaper its children must be listed before it dies, or they go to init
            // unseen; with one, an own child is killed first. Listed again at once after the kill
            // (killed, it can fork no more) even with one, so that they are killed before they can
            // act on its death however slowly it dies. Taken after both: what it forked in
            // between is in the second list unless it has died in that instant.
            pid_list children;
            if (!walk.items[i].killed && (!walk.adopting || !walk.items[i].own)) note_listing(walk, walk.items[i].pid, children);
            if (!walk.items[i].killed) {
                kill_member(walk.report, walk.items[i].own ? -1 : walk.items[i].pidfd, walk.items[i].pid);
                walk.items[i].killed = true;
            }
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
    // /proc unreadable for a moment is not missing: the walk reads what it can and says the rest.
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
    // A tree another user owns cannot keep the walk going; the root gets longer (bounds.h).
    std::size_t alive = pass(walk, others_until);
    // What the pass could not see (forked as it read, or gone out of sight).
    walk.report.cgroup_killed = kill_run_cgroup(cgroup);
    while (alive > 0) {
        if (others_until.passed() && (walk.items[0].dead || root_until.passed())) break;
        wait_for_sigchld(others_until.passed() ? root_until : others_until.earlier(root_until),
                         walk.others_alive ? WALK_STEP_MS : OWN_DEATH_STEP_MS);
        alive = pass(walk, others_until);
    }
    // It may have died since the last pass looked.
    if (!walk.items[0].dead && has_died(walk.items[0])) note_death(walk.items[0]);
    walk.report.root_died = walk.items[0].dead;
    return walk.report;
}
