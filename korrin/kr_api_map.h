// KrApiMap: the list of paths an API root serves, answered by its "handler_map" part. A plain
// value, built and read on one thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/serializable.h"

namespace KR_2_2 {

class KrApiMap : public CV::Serializable {
  public:
    KrApiMap() = default;
    KrApiMap(std::string name, std::vector<std::string> paths)
        : name(std::move(name)), paths(std::move(paths)) {}

    // {"name": name, "paths": [path, ...]}
    bool serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const override;
    // The name, then each path on its own line indented by four spaces.
    std::string toString() const;

    std::string name;
    std::vector<std::string> paths;
};

}  // namespace KR_2_2
