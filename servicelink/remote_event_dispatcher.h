// RemoteEventDispatcher: where native code hands events to the web interface, as a topic and
// a JSON object body. The API root of the UI host framework implements it; the event stream
// relay and the task activities publish through it. Shared (RefPtr) by everyone that
// publishes; callable from any thread.
//
// The dispatcher has its own lock, held around every hand-over (dispatch() takes it).
// Publishers build the body first and release their own locks before dispatching, so the
// only order is: the dispatcher's lock, then whatever the implementation takes inside.
#pragma once

#include <mutex>
#include <string>

#include "foundation/json.h"

namespace CV {

class RemoteEventDispatcher {
  public:
    virtual ~RemoteEventDispatcher() = default;

    // Takes the dispatch lock and hands the event to dispatchEvent().
    void dispatch(const std::string& topic, const json::Value& body) {
        std::lock_guard<std::recursive_mutex> hold(dispatchLock_);
        dispatchEvent(topic, body);
    }

    // The lock held around each hand-over; recursive, so an implementation may publish again
    // from inside dispatchEvent().
    std::recursive_mutex& dispatchLock() { return dispatchLock_; }

  protected:
    // Forwards one event to the interface. Runs on the publisher's thread with the dispatch
    // lock held; must not block on work that itself dispatches from another thread.
    virtual void dispatchEvent(const std::string& topic, const json::Value& body) = 0;

  private:
    std::recursive_mutex dispatchLock_;
};

}  // namespace CV
