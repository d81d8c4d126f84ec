// Signal dispositions of the supervisor and of what it starts, and the
// tie that ends a child when the supervisor is gone.
#pragma once

#include <sys/types.h>

// Called first thing in main, before anything is written or started.
//  - SIGCHLD back to default: inherited as ignored, the kernel would reap
//    the children itself and wait would only return once both had ended.
//  - SIGPIPE ignored: a reader of stdout or stderr that has gone away must
//    not end the supervisor between the record and the kill, nor the timer
//    before its time.
//  - SIGINT and SIGQUIT ignored, as system(3) does for its caller: the
//    terminal sends them to the whole foreground group, and only the client
//    is to decide what Ctrl-C and Ctrl-\ mean.
//  - SIGXFSZ ignored: an errorlogs beyond the caller's file-size limit
//    makes the append fail with EFBIG, which is said, instead of ending
//    the supervisor.
// The caller's dispositions of the last four are saved for the children.
void take_supervisor_dispositions();

// Gives SIGPIPE, SIGINT, SIGQUIT and SIGXFSZ the dispositions the caller left them
// (default or ignored). Only sigaction: safe between vfork and exec.
void restore_caller_dispositions();

// Asks the kernel to send `sig` to this child when the supervisor ends,
// then closes the race in which the supervisor ended before the request:
// the child then ends at once. `supervisor` is the pid read before the
// child was created. Only system calls: safe in any kind of child.
void die_with_supervisor(int sig, pid_t supervisor);
