// KrNotification: one notification mirrored between the page and native observers: a type
// and a JSON payload. A value type, used on one thread at a time.
#pragma once

#include <string>

#include "foundation/serializable.h"

namespace KR_2_2 {

class KrNotification : public CV::Serializable, public CV::Deserializable {
  public:
    KrNotification() { data_.SetNull(); }
    KrNotification(const KrNotification& other);
    KrNotification& operator=(const KrNotification& other);

    // {"type": type, "data": data}
    bool serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const override;
    // type is required (a string); data is optional and defaults to null.
    bool deserialize(const CV::json::Value& obj) override;

    void setType(const std::string& type) { type_ = type; }
    const std::string& type() const { return type_; }
    void setData(const CV::json::Value& data) { data_.CopyFrom(data, data_.GetAllocator()); }
    const CV::json::Value& data() const { return data_; }

  private:
    std::string type_;
    CV::json::Document data_;
};

}  // namespace KR_2_2
