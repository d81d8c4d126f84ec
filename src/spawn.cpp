#include "spawn.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "child_setup.h"
#include "raw_syscall.h"

extern char** environ;

namespace {

// Between clone and exec the child runs in the supervisor's memory, beside
// it, on area.stack. So it makes raw system calls only: nothing allocates
// or throws, no C library call (its errno and its locks are the
// supervisor's), no instrumented frame (the sanitizers know nothing of
// this stack), and nothing of the supervisor's is written but
// area.exec_error. These steps, and nothing else:
//  1. its name, when one is given, so that a record taken while it is still
//     looking for the program lists it as what it is to become;
//  2. the caller's signal dispositions and mask back;
//  3. the parent-death signal, so that the child never outlives the
//     supervisor;
//  4. the working directory, when one is given;
//  5. exec: each PATH candidate in turn, as execvp does (a file that is not
//     an executable format is run by /bin/sh);
//  6. when exec fails, its errno stored, and the end of the child.
[[gnu::no_sanitize_address]] int run_child(void* arg) {
    child_area& area = *static_cast<child_area*>(arg);
    const program_start& how = area.how;
    if (how.name != nullptr) raw_syscall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(how.name));
    hand_back_caller_signals();
    die_with_supervisor(how.death_signal, area.supervisor);
    long failed = 0;
    if (how.dir != nullptr) failed = raw_syscall(SYS_chdir, reinterpret_cast<long>(how.dir));
    char* const* envp = how.envp != nullptr ? how.envp : environ;
    const long argv = reinterpret_cast<long>(how.argv);
    bool denied = false;
    for (const char* const* candidate = area.candidates; failed == 0 && *candidate != nullptr; ++candidate) {
        const char* path = *candidate;
        const long error = raw_syscall(SYS_execve, reinterpret_cast<long>(path), argv, reinterpret_cast<long>(envp));
        if (error == -ENOEXEC) {
            const char* script[CHILD_ARGV_SIZE + 1] = {"/bin/sh", path};
            for (int i = 1; i < CHILD_ARGV_SIZE && how.argv[i] != nullptr; ++i) script[i + 1] = how.argv[i];
            raw_syscall(SYS_execve, reinterpret_cast<long>("/bin/sh"), reinterpret_cast<long>(script),
                        reinterpret_cast<long>(envp));
            failed = error;
        } else if (error == -EACCES) {
            denied = true;
        } else if (error != -ENOENT && error != -ESTALE && error != -ENOTDIR && error != -ENODEV &&
                   error != -ETIMEDOUT) {
            failed = error;
        }
    }
    area.exec_error = failed != 0 ? static_cast<int>(-failed) : denied ? EACCES : ENOENT;
    raw_syscall(SYS_exit_group, how.failure_status);
    return 0;
}

// The paths to try: "dir/file" for each PATH entry (an empty entry is the
// working directory, as for execvp; no PATH is "/bin:/usr/bin"), as a
// null-terminated list of pointers followed by the texts. A file with a
// slash, or one not looked up, is the only candidate.
const char* const* list_candidates(const char* file, bool search_path, char* room, std::size_t room_size) {
    const char* path = nullptr;
    if (search_path && std::strchr(file, '/') == nullptr) {
        path = std::getenv("PATH");
        if (path == nullptr) path = "/bin:/usr/bin";
    }
    std::size_t entries = 1;
    for (const char* p = path; p != nullptr && *p != '\0'; ++p) entries += *p == ':';
    const std::size_t file_size = std::strlen(file);
    const std::size_t needed =
        (entries + 1) * sizeof(char*) + (path != nullptr ? std::strlen(path) : 0) + entries * (file_size + 2);
    char* out = room;
    if (needed > room_size) {
        // Kept for good: a child stuck in a lookup may still read it.
        out = static_cast<char*>(std::malloc(needed));
        if (out == nullptr) return nullptr;
    }
    const char** list = reinterpret_cast<const char**>(out);
    char* at = out + (entries + 1) * sizeof(char*);
    std::size_t count = 0;
    for (const char* entry = path;;) {
        list[count++] = at;
        if (entry != nullptr) {
            const char* end = std::strchr(entry, ':');
            if (end == nullptr) end = entry + std::strlen(entry);
            const std::size_t length = static_cast<std::size_t>(end - entry);
            std::memcpy(at, entry, length);
            at += length;
            if (length > 0) *at++ = '/';
            entry = *end == ':' ? end + 1 : nullptr;
        }
        std::memcpy(at, file, file_size + 1);
        at += file_size + 1;
        if (entry == nullptr) break;
    }
    list[count] = nullptr;
    return list;
}

}  // namespace

pid_t start_program(const program_start& how, child_area& area) {
    area.how = how;
    area.supervisor = getpid();
    area.exec_error = 0;
    area.candidates = list_candidates(how.file, how.search_path, area.candidate_room, sizeof area.candidate_room);
    if (area.candidates == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // SIGCHLD as its exit signal lets the wait report it like any child. It
    // gets a copy of the descriptor table and of the working directory, not
    // the supervisor's own.
    return clone(run_child, area.stack + sizeof area.stack, CLONE_VM | SIGCHLD, &area);
}
