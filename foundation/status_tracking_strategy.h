// The watched side of status tracking: a CV::StatusTrackingStrategy watches one thing (the
// internet connection, ...) and reports its status to the CV::TrackedStatusListener (the
// CV::StatusTracker) it was given. Strategies hold the listener through a shared
// ResourceHolder, which the listener clears when it goes away, so a late report never
// reaches a destroyed listener.
//
// Ownership: strategies are shared (RefPtr) between the tracker and whoever made them.
// Threads: reports may come from any thread (usually a platform thread of the strategy); the
// strategy lock guards status, context and holder and is never held while the listener runs.
// The holder's lock is held while the listener runs, so clearing the holder waits for a
// report in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/json.h"
#include "foundation/ref_ptr.h"

namespace CV {

enum eTrackedStatus : std::uint32_t {
    kStatusUnknown = 0,
    kStatusAvailable = 1,
    kStatusNotAvailable = 2,
    kStatusError = 3,
};

// The texts the interface uses for the statuses ("unknown", "available", ...).
const char* trackedStatusText(eTrackedStatus status);

// A pointer to a resource that its owner can take back: use() runs the callable with the
// resource while it is still there, clear() waits for a running use() and ends them all.
template <typename T>
class ResourceHolder {
  public:
    explicit ResourceHolder(T* resource) : resource_(resource) {}

    template <typename F>
    bool use(F&& fn) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!resource_)
            return false;
        fn(*resource_);
        return true;
    }
    void clear() {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        resource_ = nullptr;
    }
    bool isSet() {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return resource_ != nullptr;
    }

  private:
    std::recursive_mutex lock_;  // guards resource_; held while a use() runs
    T* resource_;
};

class StatusTrackingStrategy;

class TrackedStatusListener {
  public:
    virtual ~TrackedStatusListener() = default;
    virtual void onStatusChanged(StatusTrackingStrategy& strategy, eTrackedStatus status,
                                 const json::Value& context) = 0;
};

using TrackedStatusHolder = ResourceHolder<TrackedStatusListener>;

class StatusTrackingStrategy {
  public:
    virtual ~StatusTrackingStrategy() = default;
    // Begins watching; reports follow on the strategy's own threads.
    virtual void start() = 0;
    // Ends watching; no report follows once it returned.
    virtual void stop() = 0;
    virtual eTrackedStatus status();
    // A copy of the context of the last report (an object; empty before the first).
    virtual json::Document context();
    // Stores status and context, then tells the listener (when its holder is still set).
    virtual void report(eTrackedStatus status, const json::Value& context);
    // Does nothing when the status equals the current one; otherwise reports it with an
    // empty context.
    virtual void report(eTrackedStatus status);

    // Given by the tracker before start; an empty handle detaches the strategy.
    void setHolder(RefPtr<TrackedStatusHolder> holder);

  private:
    std::mutex lock_;  // guards status_, context_, holder_
    eTrackedStatus status_ = kStatusUnknown;
    RefPtr<TrackedStatusHolder> holder_;
    json::Document context_{rapidjson::kObjectType};
};

// A strategy that asks a probe (true = available) on a thread of its own: at start, then
// every interval, and at once when recheck() is called. Only changes are reported (the
// context stays empty). Used for the "service" entry with a service handshake as the probe,
// which is cheap: one local socket round trip, and a refused connection when the service
// is not there.
//
// Ownership: shared (RefPtr) by the tracker and its maker; stop() or the destructor ends and
// joins the thread (waiting for a probe in flight). Threads: start, stop and recheck from any
// thread; the probe and the reports run on the strategy's thread. A stop from that thread
// itself (a listener removing the strategy) cannot join it: the thread ends after the
// current pass, so the maker must keep its reference until then.
class PollingTrackingStrategy : public StatusTrackingStrategy {
  public:
    using Probe = std::function<bool()>;

    PollingTrackingStrategy(Probe probe, std::chrono::milliseconds interval);
    ~PollingTrackingStrategy() override;

    void start() override;
    void stop() override;
    // Asks the probe again now (on the strategy's thread) instead of at the next interval.
    void recheck();

  private:
    void run();

    const Probe probe_;
    const std::chrono::milliseconds interval_;
    std::mutex threadLock_;  // guards thread_, running_, recheck_
    std::condition_variable wake_;
    std::thread thread_;
    bool running_ = false;
    bool recheck_ = false;
};

}  // namespace CV
