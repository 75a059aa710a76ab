// The polling strategy behind the "service" entry: it asks its probe at start and on
// recheck(), reports only changes to the tracker, and stops asking once stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/status_tracker.h"
#include "foundation/status_tracking_strategy.h"

namespace {

TEST(PollingTrackingStrategy, ReportsTheProbesChangesOnStartAndRecheck) {
    std::atomic<bool> up{true};
    std::atomic<int> asked{0};
    auto strategy = CV::makeRef<CV::PollingTrackingStrategy>(
        [&] {
            ++asked;
            return up.load();
        },
        std::chrono::hours(1));
    CV::StatusTracker tracker;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CV::eTrackedStatus> seen;
    tracker.addListener([&](const CV::json::Value&, CV::eTrackedStatus status,
                            const std::string& name, CV::StatusTracker&) {
        EXPECT_EQ(name, "service");
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(status);
        changed.notify_all();
    });
    auto waitForCount = [&](std::size_t n) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(30), [&] { return seen.size() >= n; });
    };
    auto first = tracker.statusPromise("service");
    tracker.addStrategy("service", strategy);
    ASSERT_TRUE(waitForCount(1));
    first = tracker.statusPromise("service");  // the promise of the change after this one

    // A recheck with the same answer reports nothing; a different answer reports the change.
    strategy->recheck();
    up = false;
    strategy->recheck();
    ASSERT_TRUE(waitForCount(2));
    EXPECT_TRUE(first->waitFor(30000));
    EXPECT_EQ(first->value(), CV::kStatusNotAvailable);
    EXPECT_EQ(tracker.status("service"), CV::kStatusNotAvailable);

    tracker.removeStrategy("service");  // stops and joins its thread
    const int askedWhenStopped = asked.load();
    strategy->recheck();
    strategy->stop();
    EXPECT_EQ(asked.load(), askedWhenStopped);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(seen,
              (std::vector<CV::eTrackedStatus>{CV::kStatusAvailable, CV::kStatusNotAvailable}));
}

TEST(PollingTrackingStrategy, AProbeThatThrowsCountsAsNotAvailable) {
    auto strategy = CV::makeRef<CV::PollingTrackingStrategy>(
        []() -> bool { throw std::runtime_error("no socket"); }, std::chrono::hours(1));
    CV::StatusTracker tracker;
    tracker.addStrategy("service", strategy);
    // Waits (bounded) for the first report, made on the strategy's thread.
    for (int i = 0; i < 3000 && tracker.status("service") == CV::kStatusUnknown; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tracker.status("service"), CV::kStatusNotAvailable);
}

}  // namespace
