/*
 * Checks that TerminationSignals::install takes one callback and refuses a second, and that each
 * raised signal then reaches that callback on the watcher thread in the order raised. The test
 * thread waits for both signals on a condition variable.
 */
#include "platform/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <vector>

TEST(TerminationSignals, EachSignalReachesTheCallbackOnItsOwnThread) {
    // The watcher thread outlives the test, so what it touches must too.
    static std::mutex lock;
    static std::condition_variable changed;
    static std::vector<int> seen;
    ASSERT_TRUE(platform::TerminationSignals::install([](int s) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(s);
        changed.notify_all();
    }));
    EXPECT_FALSE(platform::TerminationSignals::install([](int) {}));
    ::raise(SIGTERM);
    ::raise(SIGINT);
    std::unique_lock<std::mutex> g(lock);
    // The predicate form still returns true if both signals arrived before the wait began, and it
    // rechecks after spurious wakeups. Five seconds bounds a hang.
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(5), [] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
}
