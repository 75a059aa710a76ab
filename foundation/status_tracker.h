// CV::StatusTracker: the current state of named things that can be available or not ("internet"
// is the one the application registers). Each name is watched by a strategy; when a
// strategy reports, the tracker settles the promise that waits for that name's next change
// and calls its listeners.
//
// Ownership: owned by the application controller; strategies are shared with it. When the
// tracker goes, its holder is cleared first (so no strategy reaches it any more) and every
// pending promise is rejected with "Status tracker shutting down".
//
// Threads: every operation from any thread. Reports arrive on the strategies' threads;
// listeners and promise callbacks run there, with no tracker lock held. The map lock guards
// strategies and promises; the listener lock guards the listener table. A strategy's stop is
// called outside both, so a stop that joins a reporting thread cannot deadlock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "foundation/json.h"
#include "foundation/promise.h"
#include "foundation/ref_ptr.h"
#include "foundation/status_tracking_strategy.h"

namespace CV {

class StatusTracker : public TrackedStatusListener {
  public:
    static constexpr const char* kErrTrackerNotFound = "Tracker not found";
    static constexpr const char* kErrStrategyRemoved = "Strategy removed";
    static constexpr const char* kErrShuttingDown = "Status tracker shutting down";

    using Listener = std::function<void(const json::Value& context, eTrackedStatus status,
                                        const std::string& name, StatusTracker& tracker)>;
    using StatusPromise = RefPtr<Promise<eTrackedStatus>>;

    StatusTracker();
    ~StatusTracker() override;
    StatusTracker(const StatusTracker&) = delete;
    StatusTracker& operator=(const StatusTracker&) = delete;

    // From a strategy: settles the name's pending promise, renews it, calls the listeners.
    void onStatusChanged(StatusTrackingStrategy& strategy, eTrackedStatus status,
                         const json::Value& context) override;

    // Ids count from 1.
    std::int32_t addListener(Listener listener);
    void removeListener(std::int32_t id);

    // Stores the strategy under the name (replacing and stopping one stored there before),
    // makes the name's pending promise, then starts the strategy.
    void addStrategy(const std::string& name, RefPtr<StatusTrackingStrategy> strategy);
    // Forgets the strategy, stops it and rejects its pending promise ("Strategy removed").
    void removeStrategy(const std::string& name);

    // One member per strategy, named after it: {"status": text, "context": object}.
    void serializeAll(json::Value& object, json::Allocator& allocator);
    RefPtr<StatusTrackingStrategy> strategy(const std::string& name);
    // The promise of the name's next change; rejected ("Tracker not found") for an unknown
    // name.
    StatusPromise statusPromise(const std::string& name);
    // 0 (unknown) for a name without a strategy.
    eTrackedStatus status(const std::string& name);
    eTrackedStatus statusWithContext(const std::string& name, json::Document& context);
    // Calls every listener in id order.
    void notifyListeners(const std::string& name, eTrackedStatus status,
                         const json::Value& context);

  private:
    RefPtr<TrackedStatusHolder> holder_;
    std::recursive_mutex mapLock_;  // guards strategies_, promises_
    std::map<std::string, RefPtr<StatusTrackingStrategy>> strategies_;
    std::map<std::string, StatusPromise> promises_;
    std::recursive_mutex listenerLock_;  // guards listeners_, lastListenerId_
    std::map<std::int32_t, Listener> listeners_;
    std::int32_t lastListenerId_ = 0;
};

}  // namespace CV
