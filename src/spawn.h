// Starting a program as a child of the supervisor: the one way the client
// and the record's shells are created.
//
// The child is a clone that shares the supervisor's memory (nothing is
// copied, as with vfork) but runs beside it on a stack of its own: the
// supervisor never waits for it to exec, so a lookup that hangs (a PATH
// entry or a working directory on a file system that stops answering)
// holds up the child alone, which the supervisor can still cut off and
// kill. All the child reads lives in a child_area that outlives the call.
#pragma once

#include <signal.h>
#include <sys/types.h>

inline constexpr int CHILD_ARGV_SIZE = 8;
inline constexpr int CHILD_STACK_SIZE = 1024;
// "dir/file" for every PATH entry, one after another; a longer PATH gets
// room of its own.
inline constexpr int CHILD_CANDIDATES_SIZE = 1536;

struct program_start {
    const char* file = nullptr;
    const char* argv[CHILD_ARGV_SIZE] = {};  // null-terminated; the texts must outlive the child's exec
    char* const* envp = nullptr;     // null: the supervisor's environment
    bool search_path = false;        // file is looked up on PATH, as execvp does
    int death_signal = SIGKILL;      // sent to the child when the supervisor ends
    const char* dir = nullptr;       // the child's working directory; null: the supervisor's
    const char* name = nullptr;      // the child's name until it execs (what ps shows), when given
    int failure_status = 127;        // the child's status when exec fails
};

// One child's stack and everything it reads before exec. In static
// storage: a child stuck in a lookup may go on long after start_program
// has returned. Used by one child at a time; it is free again once that
// child has exec'd, died, or been sent SIGKILL (after which it never runs
// another instruction of its own).
struct child_area {
    alignas(16) char stack[CHILD_STACK_SIZE] = {};
    program_start how;
    const char* const* candidates = nullptr;  // the paths to try, null-terminated
    alignas(8) char candidate_room[CHILD_CANDIDATES_SIZE] = {};
    pid_t supervisor = 0;
    volatile int exec_error = 0;  // the errno of a failed exec, once the child has ended
};

// Creates the child and has it exec the program as `how` says. Returns its
// pid, or -1 with errno set when it cannot be created. The child writes
// nothing: a failed exec is stored in area.exec_error, for the supervisor
// to say once the child has ended.
pid_t start_program(const program_start& how, child_area& area);
