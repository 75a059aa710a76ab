/*
 * Keeps the last reported status and context under one lock and passes each change to the listener
 * through the shared holder, outside that lock. The polling strategy runs its own thread. On each
 * pass that thread asks the probe, reports the result through the report that only passes changes
 * on, and then waits on a condition variable until the interval ends, a recheck comes or a stop
 * comes. stop() and recheck() set their flags under the thread lock and then wake the thread.
 */
#include "foundation/status_tracking_strategy.h"

#include <utility>

namespace CV {

const char* trackedStatusText(eTrackedStatus status) {
    // Values outside the enum, which its 32-bit base type can hold, also read as "unknown".
    switch (status) {
        case kStatusAvailable:
            return "available";
        case kStatusNotAvailable:
            return "notAvailable";
        case kStatusError:
            return "error";
        case kStatusUnknown:
        default:
            return "unknown";
    }
}

eTrackedStatus StatusTrackingStrategy::status() {
    std::lock_guard<std::mutex> guard(lock_);
    return status_;
}

// The copy lives in its own document with its own allocator, so the caller's result stays valid
// after a later report replaces context_.
json::Document StatusTrackingStrategy::context() {
    json::Document copy;
    std::lock_guard<std::mutex> guard(lock_);
    copy.CopyFrom(context_, copy.GetAllocator());
    return copy;
}

void StatusTrackingStrategy::report(eTrackedStatus status, const json::Value& context) {
    // The holder is copied out under lock_ and used after lock_ is released, so a listener that
    // calls status() or report() does not deadlock on this non-recursive mutex.
    RefPtr<TrackedStatusHolder> holder;
    {
        std::lock_guard<std::mutex> guard(lock_);
        status_ = status;
        // Unlike the one-argument report, this one stores and notifies even when the status is
        // unchanged, so a new context alone still reaches the listener.
        context_.CopyFrom(context, context_.GetAllocator());
        holder = holder_;
    }
    if (holder)
        holder->use([&](TrackedStatusListener& l) { l.onStatusChanged(*this, status, context); });
}

void StatusTrackingStrategy::report(eTrackedStatus status) {
    // Compare and store in one step, so two threads reporting the same change notify once.
    RefPtr<TrackedStatusHolder> holder;
    // The listener gets this local empty object rather than context_, because a concurrent report
    // could replace context_ once the lock is released.
    json::Document empty(rapidjson::kObjectType);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (status == status_)
            return;
        status_ = status;
        context_.SetObject();
        holder = holder_;
    }
    if (holder)
        holder->use([&](TrackedStatusListener& l) { l.onStatusChanged(*this, status, empty); });
}

void StatusTrackingStrategy::setHolder(RefPtr<TrackedStatusHolder> holder) {
    std::lock_guard<std::mutex> guard(lock_);
    holder_ = std::move(holder);
}

PollingTrackingStrategy::PollingTrackingStrategy(Probe probe, std::chrono::milliseconds interval)
    : probe_(std::move(probe)), interval_(interval) {}

PollingTrackingStrategy::~PollingTrackingStrategy() {
    stop();
}

void PollingTrackingStrategy::start() {
    std::lock_guard<std::mutex> guard(threadLock_);
    // A start while the thread runs does nothing. After stop() has moved the thread out and
    // cleared running_, the strategy can be started again.
    if (running_ || thread_.joinable())
        return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void PollingTrackingStrategy::stop() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        running_ = false;
        // The thread is moved out under the lock and joined only after the lock is released,
        // because run() needs threadLock_ to see running_ and could otherwise never end.
        ending = std::move(thread_);
    }
    wake_.notify_all();
    if (!ending.joinable())
        return;
    if (ending.get_id() == std::this_thread::get_id())
        ending.detach();  // stopped from a report on its own thread: it ends after this pass
    else
        ending.join();
}

void PollingTrackingStrategy::recheck() {
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        // The flag carries the request, not just the notify: a recheck that arrives while run() is
        // probing is not lost, because the wait predicate sees recheck_ as soon as the wait
        // begins.
        recheck_ = true;
    }
    wake_.notify_all();
}

void PollingTrackingStrategy::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(threadLock_);
            if (!running_)
                return;
            // Cleared before probing, so a recheck asked for during the probe still causes one
            // more pass right after it.
            recheck_ = false;
        }
        bool available = false;
        try {
            // An empty probe counts as not available, and so does a probe that throws.
            available = probe_ && probe_();
        } catch (...) {
            available = false;
        }
        // Only changes reach the listener, because this overload returns early when the status
        // equals the stored one.
        report(available ? kStatusAvailable : kStatusNotAvailable);
        std::unique_lock<std::mutex> lock(threadLock_);
        // Returns when interval_ has passed or earlier on a stop or recheck. The predicate also
        // covers spurious wake-ups and a notify that was sent before the wait began.
        wake_.wait_for(lock, interval_, [this] { return !running_ || recheck_; });
    }
}

}  // namespace CV
