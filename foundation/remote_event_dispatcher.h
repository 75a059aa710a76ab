// RemoteEventDispatcher: something that can push a named event with a JSON payload to the
// interface (the API root of a view implements it; the event stream relay and the activity
// progress model use it). The returned function may be called from any thread; where it
// delivers is the implementer's concern.
#pragma once

#include <functional>
#include <string>

#include "foundation/serializable.h"

namespace CV {

class RemoteEventDispatcher {
  public:
    using Dispatch = std::function<void(const std::string& eventName, const Serializable& payload)>;

    virtual ~RemoteEventDispatcher() = default;
    virtual Dispatch eventDispatcher() = 0;
};

}  // namespace CV
