// A bound on a call that may block: should the scope outlast it, the test
// process says what it was waiting for and ends, failing its test. CTest's
// timeout bounds the whole test, later, and says nothing of what it waited
// for; GoogleTest has no bound of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class bounded_wait {
public:
    bounded_wait(double seconds, std::string what) : what_(std::move(what)) {
        watcher_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!ended_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
                std::fprintf(stderr, "gave up waiting for %s after %g s\n", what_.c_str(), seconds);
                std::fflush(stderr);
                std::_Exit(1);
            }
        });
    }
    ~bounded_wait() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        watcher_.join();
    }
    bounded_wait(const bounded_wait&) = delete;
    bounded_wait& operator=(const bounded_wait&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watcher_;
};
