// RemoteEventDispatcher: something that can push a named event with a JSON payload to the
// interface (the API root of a view implements it; the event stream relay and the activity
// progress model use it). The returned function may be called from any thread; where it
// delivers is the implementer's concern.
//
// The dispatcher has its own lock, which publishers hold around each hand-over (dispatch()
// does so): events reach the interface one at a time. Publishers release their own locks
// before taking it, so the only order is: the dispatcher's lock, then whatever the
// implementation (or a payload's serialize) takes inside.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "foundation/serializable.h"

namespace CV {

class RemoteEventDispatcher {
  public:
    using Dispatch = std::function<void(const std::string& eventName, const Serializable& payload)>;

    virtual ~RemoteEventDispatcher() = default;
    virtual Dispatch eventDispatcher() = 0;

    // Hands one event over under the dispatcher's lock; nothing happens when the dispatcher
    // has no function to give.
    void dispatch(const std::string& eventName, const Serializable& payload) {
        std::lock_guard<std::recursive_mutex> hold(dispatchLock_);
        if (auto send = eventDispatcher())
            send(eventName, payload);
    }

    // The lock held around each hand-over. Recursive, so that an implementation may publish
    // again from inside a hand-over.
    std::recursive_mutex& dispatchLock() { return dispatchLock_; }

  private:
    std::recursive_mutex dispatchLock_;
};

}  // namespace CV
