// Records that write themselves into a JSON object and read themselves back, reporting
// success as a bool (manifests, activity records, preference entries, resource replies).
#pragma once

#include "foundation/json.h"

namespace CV {

class Serializable {
  public:
    virtual ~Serializable() = default;
    // Writes the record's members into obj (made an object if it is not one).
    virtual bool serialize(json::Value& obj, json::Allocator& alloc) const = 0;
};

class Deserializable {
  public:
    virtual ~Deserializable() = default;
    // Reads the record from obj; false at the first missing or mistyped member.
    virtual bool deserialize(const json::Value& obj) = 0;
};

}  // namespace CV
