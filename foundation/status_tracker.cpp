/*
 * Keeps one strategy and one pending promise per name, in two maps under mapLock_. A strategy
 * reports through the holder to onStatusChanged, which finds the name by pointer and puts a fresh
 * promise in place. After releasing the lock, it resolves the old promise and calls the listeners.
 * Adding, removing and destruction likewise change the maps under the lock, then call setHolder,
 * stop and reject outside it. Listeners sit in a separate id-keyed map with their own lock and are
 * called from a copy.
 */
#include "foundation/status_tracker.h"

#include <utility>
#include <vector>

namespace CV {

// Strategies reach the tracker only through this holder, so clearing it cuts them all off at once.
StatusTracker::StatusTracker() : holder_(makeRef<TrackedStatusHolder>(this)) {}

StatusTracker::~StatusTracker() {
    // Waits for a report in flight, then no strategy can reach this tracker.
    holder_->clear();
    std::map<std::string, StatusPromise> pending;
    std::map<std::string, RefPtr<StatusTrackingStrategy>> strategies;
    {
        std::lock_guard<std::recursive_mutex> guard(mapLock_);
        pending.swap(promises_);
        strategies.swap(strategies_);
    }
    for (auto& [name, strategy] : strategies)
        strategy->setHolder(nullptr);
    for (auto& [name, promise] : pending)
        promise->reject(PromiseError(kErrShuttingDown, PromiseError::kGeneralCode));
}

void StatusTracker::onStatusChanged(StatusTrackingStrategy& strategy, eTrackedStatus status,
                                    const json::Value& context) {
    std::string name;
    StatusPromise settled;
    {
        std::lock_guard<std::recursive_mutex> guard(mapLock_);
        bool found = false;
        // Linear search by pointer: a strategy stored under two names is found under the first
        // name in key order.
        for (const auto& [key, value] : strategies_) {
            if (value.get() == &strategy) {
                name = key;
                found = true;
                break;
            }
        }
        if (!found)
            return;  // removed while the report was on its way
        auto& slot = promises_[name];
        settled = slot;
        // The next statusPromise() waits for the change after this one.
        slot = makePromise<eTrackedStatus>();
    }
    // A promise that is already settled is left as it is.
    if (settled && !settled->isSettled())
        settled->resolve(status);
    notifyListeners(name, status, context);
}

std::int32_t StatusTracker::addListener(Listener listener) {
    std::lock_guard<std::recursive_mutex> guard(listenerLock_);
    // Pre-increment makes the first id 1; ids are never reused after removal.
    const std::int32_t id = ++lastListenerId_;
    listeners_[id] = std::move(listener);
    return id;
}

void StatusTracker::removeListener(std::int32_t id) {
    std::lock_guard<std::recursive_mutex> guard(listenerLock_);
    listeners_.erase(id);
}

void StatusTracker::addStrategy(const std::string& name, RefPtr<StatusTrackingStrategy> strategy) {
    if (!strategy)
        return;
    RefPtr<StatusTrackingStrategy> replaced;
    StatusPromise replacedPromise;
    {
        std::lock_guard<std::recursive_mutex> guard(mapLock_);
        auto& slot = strategies_[name];
        // Re-adding the same strategy does not stop it, but its old promise is still rejected and
        // start() is called on it again.
        replaced = std::exchange(slot, strategy);
        auto& promise = promises_[name];
        replacedPromise = std::exchange(promise, makePromise<eTrackedStatus>());
    }
    if (replaced && replaced != strategy) {
        replaced->setHolder(nullptr);
        replaced->stop();
    }
    if (replacedPromise)
        replacedPromise->reject(PromiseError(kErrStrategyRemoved, PromiseError::kGeneralCode));
    // The holder is set after the strategy is in the map, so its first report finds its name.
    strategy->setHolder(holder_);
    strategy->start();
}

void StatusTracker::removeStrategy(const std::string& name) {
    RefPtr<StatusTrackingStrategy> removed;
    StatusPromise promise;
    {
        std::lock_guard<std::recursive_mutex> guard(mapLock_);
        auto s = strategies_.find(name);
        if (s != strategies_.end()) {
            removed = std::move(s->second);
            strategies_.erase(s);
        }
        auto p = promises_.find(name);
        if (p != promises_.end()) {
            promise = std::move(p->second);
            promises_.erase(p);
        }
    }
    if (removed) {
        removed->setHolder(nullptr);
        removed->stop();
    }
    if (promise)
        promise->reject(PromiseError(kErrStrategyRemoved, PromiseError::kGeneralCode));
}

void StatusTracker::serializeAll(json::Value& object, json::Allocator& allocator) {
    if (!object.IsObject())
        object.SetObject();
    std::map<std::string, RefPtr<StatusTrackingStrategy>> strategies;
    {
        std::lock_guard<std::recursive_mutex> guard(mapLock_);
        // Works on a copy, so each strategy's status and context are read with no tracker lock
        // held.
        strategies = strategies_;
    }
    for (const auto& [name, strategy] : strategies) {
        json::Value entry(rapidjson::kObjectType);
        json::set(entry, "status", trackedStatusText(strategy->status()), allocator);
        json::Document context = strategy->context();
        // A deep copy into the caller's allocator, because the context document is local to this
        // loop.
        json::Value copy(context, allocator);
        json::set(entry, "context", std::move(copy), allocator);
        json::set(object, name, std::move(entry), allocator);
    }
}

RefPtr<StatusTrackingStrategy> StatusTracker::strategy(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(mapLock_);
    auto found = strategies_.find(name);
    return found == strategies_.end() ? nullptr : found->second;
}

StatusTracker::StatusPromise StatusTracker::statusPromise(const std::string& name) {
    {
        std::lock_guard<std::recursive_mutex> guard(mapLock_);
        auto found = promises_.find(name);
        if (found != promises_.end())
            return found->second;
    }
    // Each call for an unknown name makes a new promise that is already rejected.
    auto rejected = makePromise<eTrackedStatus>();
    rejected->reject(PromiseError(kErrTrackerNotFound, PromiseError::kGeneralCode));
    return rejected;
}

eTrackedStatus StatusTracker::status(const std::string& name) {
    auto s = strategy(name);
    return s ? s->status() : kStatusUnknown;
}

eTrackedStatus StatusTracker::statusWithContext(const std::string& name, json::Document& context) {
    auto s = strategy(name);
    if (!s)
        return kStatusUnknown;
    json::Document copy = s->context();
    // Replaces whatever context held with a copy of the strategy's context.
    context.CopyFrom(copy, context.GetAllocator());
    return s->status();
}

void StatusTracker::notifyListeners(const std::string& name, eTrackedStatus status,
                                    const json::Value& context) {
    // Called outside the listener lock, on a copy, so a listener may add or remove listeners.
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::recursive_mutex> guard(listenerLock_);
        for (const auto& [id, listener] : listeners_)
            listeners.push_back(listener);
    }
    for (auto& listener : listeners)
        listener(context, status, name, *this);
}

}  // namespace CV
