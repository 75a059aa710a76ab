/*
 * Implements the error record and the base activity's JSON form and listener handling. Errors keep
 * their context in a json::Document of their own, so each construction, copy and assignment
 * deep-copies it into that document's allocator. The base activity serialises through its virtual
 * progress(), total(), typeName() and fillContext(), and reports by taking a reference to the
 * current listener under listenerLock_ and calling it after the lock is released.
 */
#include "servicelink/activity_progress.h"

#include <utility>

namespace CV {

// ---- BraxActivityError ----

BraxActivityError::BraxActivityError(std::string domain, std::string type)
    : domain_(std::move(domain)), type_(std::move(type)) {
    // Without a context the member is still an empty object, so serialize always writes an object
    // for "context".
    context_.SetObject();
}

BraxActivityError::BraxActivityError(std::string domain, std::string type,
                                     const json::Value& context)
    : domain_(std::move(domain)), type_(std::move(type)) {
    context_.CopyFrom(context, context_.GetAllocator());
}

BraxActivityError::BraxActivityError(const BraxActivityError& other)
    : Serializable(other), domain_(other.domain_), type_(other.type_) {
    // The context is deep-copied with CopyFrom into this error's own allocator rather than shared
    // with other.
    context_.CopyFrom(other.context_, context_.GetAllocator());
}

BraxActivityError& BraxActivityError::operator=(const BraxActivityError& other) {
    // The self check skips copying a context onto itself.
    if (this != &other) {
        domain_ = other.domain_;
        type_ = other.type_;
        context_.CopyFrom(other.context_, context_.GetAllocator());
    }
    return *this;
}

bool BraxActivityError::serialize(json::Value& obj, json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    json::set(obj, "domain", domain_, alloc);
    json::set(obj, "type", type_, alloc);
    // The context is deep-copied into the caller's allocator so obj does not point into memory
    // owned by this error.
    json::set(obj, "context", json::Value(context_, alloc), alloc);
    return true;
}

namespace {
json::Document reasonContext(std::string_view reason) {
    json::Document context;
    context.SetObject();
    json::set(context, "reason", reason, context.GetAllocator());
    return context;
}
}  // namespace

UninstallError::UninstallError(std::string_view reason)
    : BraxActivityError(kDomain, kType, reasonContext(reason)) {}

// ---- BraxActivityProgress ----

bool BraxActivityProgress::serialize(json::Value& obj, json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    const float p = progress();
    const float t = total();
    // For progress 0.25 and total 1 this gives 0.25; a total of 0 gives -1 instead of dividing.
    const float percent = t != 0.0f ? p / t : -1.0f;
    json::set(obj, "type", typeName(), alloc);
    json::set(obj, "progress", static_cast<double>(p), alloc);
    json::set(obj, "total", static_cast<double>(t), alloc);
    json::set(obj, "percentComplete", static_cast<double>(percent), alloc);
    json::Value context(rapidjson::kObjectType);
    // SetObject empties the object again, so when fillContext returns false "context" is {} even
    // if members were added before it returned.
    if (!fillContext(context, alloc))
        context.SetObject();
    json::set(obj, "context", std::move(context), alloc);
    return true;
}

bool BraxActivityProgress::fillContext(json::Value&, json::Allocator&) const {
    return false;
}

void BraxActivityProgress::setListener(RefPtr<BraxActivityListener> listener) {
    RefPtr<BraxActivityListener> old;
    {
        std::lock_guard<std::mutex> hold(listenerLock_);
        // std::exchange moves the previous listener into old, which keeps it alive until the
        // function returns.
        old = std::exchange(listener_, std::move(listener));
    }
    // The old listener is released here, outside the lock: its destructor may do anything.
}

RefPtr<BraxActivityListener> BraxActivityProgress::listener() const {
    std::lock_guard<std::mutex> hold(listenerLock_);
    // Returns a copy of the reference, so the listener stays alive through the caller's call even
    // if setListener replaces it meanwhile.
    return listener_;
}

void BraxActivityProgress::notifyProgress() {
    // With no listener set, the report is dropped.
    if (auto l = listener())
        l->onProgress(*this);
}

void BraxActivityProgress::notifyCompleted() {
    if (auto l = listener())
        l->onCompleted(*this);
}

void BraxActivityProgress::notifyError(const BraxActivityError& error) {
    if (auto l = listener())
        l->onError(*this, error);
}

void BraxActivityProgress::notifyAborted(const json::Value& context) {
    if (auto l = listener())
        l->onAborted(*this, context);
}

}  // namespace CV
