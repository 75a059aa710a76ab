// RefPtr: the shared handle of jobs, promises, events, writers and resources. A shared
// pointer with an atomic use count; raw pointers never own. Objects that must hand out
// handles to themselves derive from std::enable_shared_from_this.
#pragma once

#include <memory>
#include <utility>

namespace CV {

template <typename T>
using RefPtr = std::shared_ptr<T>;

template <typename T>
using WeakRef = std::weak_ptr<T>;

template <typename T, typename... Args>
RefPtr<T> makeRef(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace CV
