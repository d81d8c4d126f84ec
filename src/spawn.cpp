#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "child_setup.h"

extern char** environ;

namespace {

// "dir/file" for every PATH entry, one after another; a longer PATH gets
// room of its own.
constexpr std::size_t CANDIDATES_ROOM_SIZE = 1536;

// Everything between fork and exec, in this order:
//  1. its name, when one is given, so that a record taken while it is still
//     looking for the program lists it as what it is to become;
//  2. the caller's signal dispositions and mask back;
//  3. the parent-death signal, so that the child never outlives the
//     supervisor;
//  4. the working directory, when one is given;
//  5. exec: each PATH candidate in turn, as execvp does (a file that is not
//     an executable format is run by /bin/sh);
//  6. when exec fails, its errno on `error_fd`, and the end of the child.
[[noreturn]] void run_child(const program_start& how, const char* const* candidates, pid_t supervisor, int error_fd) {
    if (how.name != nullptr) prctl(PR_SET_NAME, how.name, 0UL, 0UL, 0UL);
    hand_back_caller_signals();
    die_with_supervisor(how.death_signal, supervisor);
    int failed = 0;
    if (how.dir != nullptr && chdir(how.dir) != 0) failed = errno;
    char* const* envp = how.envp != nullptr ? how.envp : environ;
    char* const* argv = const_cast<char* const*>(how.argv);
    bool denied = false;
    for (const char* const* candidate = candidates; failed == 0 && *candidate != nullptr; ++candidate) {
        execve(*candidate, argv, envp);
        const int error = errno;
        if (error == ENOEXEC) {
            const char* script[CHILD_ARGV_SIZE + 1] = {"/bin/sh", *candidate};
            for (int i = 1; i < CHILD_ARGV_SIZE && how.argv[i] != nullptr; ++i) script[i + 1] = how.argv[i];
            execve("/bin/sh", const_cast<char* const*>(script), envp);
            failed = error;
        } else if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ESTALE && error != ENOTDIR && error != ENODEV && error != ETIMEDOUT) {
            failed = error;
        }
    }
    const int error = failed != 0 ? failed : denied ? EACCES : ENOENT;
    if (error_fd >= 0 && write(error_fd, &error, sizeof error) != sizeof error) {
        // Nobody to tell; the status says it failed.
    }
    _exit(how.failure_status);
}

// The paths to try: "dir/file" for each PATH entry (an empty entry is the
// working directory, as for execvp; no PATH is "/bin:/usr/bin"), as a
// null-terminated list of pointers followed by the texts, in `room` or, when
// it is too small, in memory from malloc (*allocated set). A file with a
// slash, or one not looked up, is the only candidate.
const char* const* list_candidates(const char* file, bool search_path, char* room, std::size_t room_size,
                                   bool& allocated) {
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
    allocated = needed > room_size;
    if (allocated) {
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

pid_t start_program(const program_start& how, int* exec_error_fd) {
    alignas(alignof(char*)) char room[CANDIDATES_ROOM_SIZE];
    bool allocated = false;
    const char* const* candidates = list_candidates(how.file, how.search_path, room, sizeof room, allocated);
    if (candidates == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // Closed by a successful exec, so that the supervisor reads either an
    // errno or nothing.
    int report[2] = {-1, -1};
    if (exec_error_fd != nullptr && pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (allocated) std::free(const_cast<const char**>(candidates));
        return -1;
    }
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid == 0) run_child(how, candidates, supervisor, report[1]);
    const int error = errno;
    if (allocated) std::free(const_cast<const char**>(candidates));
    if (report[1] >= 0) close(report[1]);
    if (pid < 0) {
        if (report[0] >= 0) close(report[0]);
        errno = error;
        return -1;
    }
    if (exec_error_fd != nullptr) *exec_error_fd = report[0];
    return pid;
}

int exec_error(int fd) {
    int error = 0;
    if (fd < 0) return 0;
    if (read(fd, &error, sizeof error) != sizeof error) error = 0;
    close(fd);
    return error;
}
