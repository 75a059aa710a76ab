/*
 * Copies and converts a notification's type and JSON payload. The payload is a document, so copies
 * go through CopyFrom with the target's own allocator rather than sharing the source's memory.
 */
#include "korrin/kr_notification.h"

namespace KR_2_2 {

KrNotification::KrNotification(const KrNotification& other) : type_(other.type_) {
    data_.CopyFrom(other.data_, data_.GetAllocator());
}

KrNotification& KrNotification::operator=(const KrNotification& other) {
    if (this != &other) {
        type_ = other.type_;
        data_.CopyFrom(other.data_, data_.GetAllocator());
    }
    return *this;
}

bool KrNotification::serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    CV::json::set(obj, "type", type_, alloc);
    CV::json::set(obj, "data", CV::json::Value(data_, alloc), alloc);
    return true;
}

bool KrNotification::deserialize(const CV::json::Value& obj) {
    try {
        type_ = CV::json::getString(obj, "type");
    } catch (const CV::json::JsonError&) {
        return false;
    }
    // The payload is reset before the optional lookup, so a reused object that had data ends with
    // null when "data" is absent. A missing type returns earlier and leaves the old data
    // untouched.
    data_.SetNull();
    if (const auto* d = CV::json::find(obj, "data"))
        data_.CopyFrom(*d, data_.GetAllocator());
    return true;
}

}  // namespace KR_2_2
