// The status tracker with a strategy the test drives, and with the real connectivity
// strategy under the name "internet".
#include "foundation/status_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/connectivity_tracking_strategy.h"

namespace {

using CV::StatusTracker;

// A strategy whose reports come from the test.
class DrivenStrategy : public CV::StatusTrackingStrategy {
  public:
    // The counters let tests check that addStrategy starts the strategy (starts is already 1 after
    // SetUp) and that removeStrategy stops it once.
    void start() override { ++starts; }
    void stop() override { ++stops; }
    int starts = 0;
    int stops = 0;
};

// One listener call as recorded by the fixture; the context is kept as written JSON text, so tests
// can compare strings such as "{}".
struct Call {
    std::string name;
    CV::eTrackedStatus status;
    std::string context;
};

class StatusTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tracker_ = std::make_unique<StatusTracker>();
        strategy_ = CV::makeRef<DrivenStrategy>();
        tracker_->addStrategy("internet", strategy_);
        // This listener gets id 1, which ListenerIdsCountFromOne relies on when it removes it; it
        // also checks that the tracker passed in is the fixture's own.
        tracker_->addListener([this](const CV::json::Value& context, CV::eTrackedStatus status,
                                     const std::string& name, StatusTracker& tracker) {
            EXPECT_EQ(&tracker, tracker_.get());
            calls_.push_back({name, status, CV::json::write(context)});
        });
    }
    std::unique_ptr<StatusTracker> tracker_;
    CV::RefPtr<DrivenStrategy> strategy_;
    std::vector<Call> calls_;
};

TEST_F(StatusTrackerTest, IdenticalReportsNotifyOnce) {
    EXPECT_EQ(strategy_->starts, 1);
    auto first = tracker_->statusPromise("internet");
    EXPECT_FALSE(first->isSettled());
    // Two equal reports without context: only the first changes the status, so the listener runs
    // once and the pending promise settles with that value.
    strategy_->report(CV::kStatusAvailable);
    strategy_->report(CV::kStatusAvailable);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].name, "internet");
    EXPECT_EQ(calls_[0].status, CV::kStatusAvailable);
    EXPECT_EQ(calls_[0].context, "{}");
    EXPECT_EQ(first->value(), CV::kStatusAvailable);
    // The promise handed out now waits for the next change.
    auto next = tracker_->statusPromise("internet");
    EXPECT_NE(next, first);
    EXPECT_FALSE(next->isSettled());
    strategy_->report(CV::kStatusNotAvailable);
    EXPECT_EQ(next->value(), CV::kStatusNotAvailable);
    EXPECT_EQ(tracker_->status("internet"), CV::kStatusNotAvailable);
    // The change to not-available is a new notification, making two in all.
    EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(StatusTrackerTest, ReportsWithContextAlwaysNotify) {
    CV::json::Document context(rapidjson::kObjectType);
    CV::json::set(context, "network", "wired", context.GetAllocator());
    // With a context, a report notifies even when the status is unchanged, so these two equal
    // reports give two calls.
    strategy_->report(CV::kStatusAvailable, context);
    strategy_->report(CV::kStatusAvailable, context);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].context, "{\"network\":\"wired\"}");
    CV::json::Document copy;
    // statusWithContext fills the given document with the last reported context and returns the
    // status.
    EXPECT_EQ(tracker_->statusWithContext("internet", copy), CV::kStatusAvailable);
    EXPECT_EQ(CV::json::write(copy), "{\"network\":\"wired\"}");

    CV::json::Document all(rapidjson::kObjectType);
    // serializeAll writes one member per strategy name, holding the status as text and its
    // context.
    tracker_->serializeAll(all, all.GetAllocator());
    EXPECT_EQ(CV::json::write(all),
              "{\"internet\":{\"status\":\"available\",\"context\":{\"network\":\"wired\"}}}");
}

TEST_F(StatusTrackerTest, ListenerIdsCountFromOne) {
    auto noop = [](const CV::json::Value&, CV::eTrackedStatus, const std::string&, StatusTracker&) {
    };
    EXPECT_EQ(tracker_->addListener(noop), 2);  // the fixture's listener is 1
    EXPECT_EQ(tracker_->addListener(noop), 3);
    // Removing id 1 drops the fixture's listener, so the error report below leaves calls_ empty.
    tracker_->removeListener(1);
    strategy_->report(CV::kStatusError);
    EXPECT_TRUE(calls_.empty());
    // Ids keep counting after a removal rather than reusing 1.
    EXPECT_EQ(tracker_->addListener(noop), 4);
}

TEST_F(StatusTrackerTest, UnknownNames) {
    // For a name with no strategy, the promise is rejected at once, status gives kStatusUnknown
    // and strategy gives nullptr.
    auto promise = tracker_->statusPromise("bluetooth");
    ASSERT_TRUE(promise->isRejected());
    EXPECT_EQ(promise->error().message, "Tracker not found");
    EXPECT_EQ(tracker_->status("bluetooth"), CV::kStatusUnknown);
    EXPECT_EQ(tracker_->strategy("bluetooth"), nullptr);
    EXPECT_EQ(tracker_->strategy("internet"), strategy_);
}

TEST_F(StatusTrackerTest, RemovingAStrategyRejectsItsPromiseAndDetachesIt) {
    auto pending = tracker_->statusPromise("internet");
    // Removal rejects the pending promise, stops the strategy and detaches it, so its later
    // reports reach no listener and the name becomes unknown.
    tracker_->removeStrategy("internet");
    ASSERT_TRUE(pending->isRejected());
    EXPECT_EQ(pending->error().message, "Strategy removed");
    EXPECT_EQ(strategy_->stops, 1);
    strategy_->report(CV::kStatusAvailable);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(tracker_->statusPromise("internet")->error().message, "Tracker not found");
}

TEST_F(StatusTrackerTest, DestructionRejectsPendingPromises) {
    auto pending = tracker_->statusPromise("internet");
    // The tracker is destroyed while strategy_ still holds the strategy; its pending promises are
    // rejected with the general error code.
    tracker_.reset();
    ASSERT_TRUE(pending->isRejected());
    EXPECT_EQ(pending->error().message, "Status tracker shutting down");
    EXPECT_EQ(pending->error().code, "promise.err.general");
    strategy_->report(CV::kStatusAvailable);  // reaches nobody
    EXPECT_TRUE(calls_.empty());
}

TEST_F(StatusTrackerTest, ReportsFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            // Four threads each send 200 reports, cycling through the status values 0 to 3 from a
            // different start; afterwards the tracker's status must match the strategy's own last
            // one.
            for (int i = 0; i < 200; ++i)
                strategy_->report(static_cast<CV::eTrackedStatus>((i + t) % 4));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(tracker_->status("internet"), strategy_->status());
}

TEST(StatusTrackerInternet, TracksTheRealConnection) {
    StatusTracker tracker;
    // The Linux connectivity strategy has reported by the time addStrategy returns: its status
    // must match hasDefaultRoute, available when a default route exists.
    auto strategy = CV::makeRef<CV::ConnectivityTrackingStrategyLinux>();
    tracker.addStrategy("internet", strategy);
    const auto expected = CV::ConnectivityTrackingStrategyLinux::hasDefaultRoute();
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(tracker.status("internet"),
              *expected ? CV::kStatusAvailable : CV::kStatusNotAvailable);
    auto pending = tracker.statusPromise("internet");
    // Removing it rejects the pending promise just as with the test-driven strategy.
    tracker.removeStrategy("internet");
    ASSERT_TRUE(pending->isRejected());
    EXPECT_EQ(pending->error().message, "Strategy removed");
}

}  // namespace
