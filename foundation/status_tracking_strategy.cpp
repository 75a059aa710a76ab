#include "foundation/status_tracking_strategy.h"

#include <utility>

namespace CV {

const char* trackedStatusText(eTrackedStatus status) {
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

json::Document StatusTrackingStrategy::context() {
    json::Document copy;
    std::lock_guard<std::mutex> guard(lock_);
    copy.CopyFrom(context_, copy.GetAllocator());
    return copy;
}

void StatusTrackingStrategy::report(eTrackedStatus status, const json::Value& context) {
    RefPtr<TrackedStatusHolder> holder;
    {
        std::lock_guard<std::mutex> guard(lock_);
        status_ = status;
        context_.CopyFrom(context, context_.GetAllocator());
        holder = holder_;
    }
    if (holder)
        holder->use([&](TrackedStatusListener& l) { l.onStatusChanged(*this, status, context); });
}

void StatusTrackingStrategy::report(eTrackedStatus status) {
    // Compare and store in one step, so two threads reporting the same change notify once.
    RefPtr<TrackedStatusHolder> holder;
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

}  // namespace CV
