// The walk's members, taken, killed and judged dead from /proc. What it guarantees: a process is
// taken only while it is a child of a member (or has come back here), held by a pidfd where the
// kernel gives one, so a pid reused in between is never taken or signalled; nothing standard
// follows a tree that leaves its process group and session (process_tree.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>

#include <unistd.h>

#include "proc_files.h"
#include "process_tree.h"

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
    // False under a syscall filter, which may kill whoever calls pidfd_open: children of a killed
    // own child (it can fork no more, and reaps nothing unless it ignores SIGCHLD) are then
    // signalled by pid, as on a kernel without pidfds.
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

void note_unfollowed(walk_report& report, int error);
void kill_member(walk_report& report, int pidfd, pid_t pid);
void take(tree_walk& walk, const member& found);
bool take_child_of(tree_walk& walk, pid_t parent, bool parent_killed_own, pid_t child, bool listed_alive);
void note_listing(tree_walk& walk, pid_t parent, pid_list& children);
void take_own_children(tree_walk& walk);
bool has_died(const member& m);
void note_death(member& m);
void drop_dead(tree_walk& walk);
