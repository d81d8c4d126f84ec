#include "supervise.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The wait status of a real child that did what `act` does.
int status_of_child(void (*act)(int), int value) {
    pid_t pid = fork();
    if (pid == 0) {
        act(value);
        _exit(254);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void exit_with(int code) { _exit(code); }
void die_by(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
}

TEST(ClientExitValue, ExitCodesPassThrough) {
    for (int code : {0, 1, 3, 127, 128, 200, 255}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(client_exit_value(status_of_child(exit_with, code)), code);
    }
}

TEST(ClientExitValue, SignalIs128PlusItsNumber) {
    struct {
        int sig;
        int expected;
    } cases[] = {{SIGTERM, 143}, {SIGKILL, 137}, {SIGINT, 130}, {SIGHUP, 129}, {SIGPIPE, 141}};
    for (auto c : cases) {
        SCOPED_TRACE(c.sig);
        EXPECT_EQ(client_exit_value(status_of_child(die_by, c.sig)), c.expected);
    }
}

TEST(ClassifyWait, OnlyTheTwoChildrenDecide) {
    supervised_children children;
    children.client_pid = 100;
    children.timer_pid = 200;
    EXPECT_EQ(classify_wait(100, children), wait_report::client_ended);
    EXPECT_EQ(classify_wait(200, children), wait_report::timer_ended);
    EXPECT_EQ(classify_wait(150, children), wait_report::other_child);
    EXPECT_EQ(classify_wait(-1, children), wait_report::wait_failed);
    EXPECT_EQ(classify_wait(0, children), wait_report::wait_failed);
}

}  // namespace
