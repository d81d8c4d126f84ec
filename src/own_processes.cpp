#include "own_processes.h"

namespace {

// More than a run ever has at once: the timer, a writer per stream that a
// batch was given up on and the appender, a record shell at a time, a
// lookup per PATH entry that did not answer.
constexpr int MOST_OWN_PROCESSES = 32;

struct own_process {
    pid_t pid;
    own_kind kind;
};
own_process noted[MOST_OWN_PROCESSES];
int noted_count = 0;

}  // namespace

bool note_own_process(pid_t pid, own_kind kind) {
    if (noted_count == MOST_OWN_PROCESSES) return false;
    noted[noted_count++] = {pid, kind};
    return true;
}

void forget_own_process(pid_t pid) {
    for (int i = 0; i < noted_count; ++i)
        if (noted[i].pid == pid) {
            noted[i] = noted[--noted_count];
            return;
        }
}

bool is_own_process(pid_t pid, pid_t group) {
    for (int i = 0; i < noted_count; ++i)
        if (noted[i].pid == pid || (noted[i].kind == own_kind::record_shell && noted[i].pid == group)) return true;
    return false;
}
