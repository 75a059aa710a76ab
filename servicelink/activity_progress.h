// Activities: long operations that the manager runs or watches (above all uninstalls and the
// helper tools the service launches) and that report progress, completion, errors and
// aborts to a listener. BraxActivityProgress is the base of every activity, owned by whoever
// runs the operation (shared through RefPtr); BraxActivityListener receives its reports;
// BraxActivityError is the error record an activity reports.
//
// Threads: an activity may be notified and serialised from any thread. The listener is held
// by shared reference and is called outside any lock of the activity.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "foundation/ref_ptr.h"
#include "foundation/serializable.h"

namespace CV {

class BraxActivityProgress;

// An error report: a domain, a type and a JSON context.
class BraxActivityError : public Serializable {
  public:
    // The context is copied; a missing one is an empty object.
    BraxActivityError(std::string domain, std::string type);
    BraxActivityError(std::string domain, std::string type, const json::Value& context);
    BraxActivityError(const BraxActivityError& other);
    BraxActivityError& operator=(const BraxActivityError& other);

    // "domain", "type", "context".
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    const std::string& domain() const { return domain_; }
    const std::string& type() const { return type_; }
    const json::Value& context() const { return context_; }

  private:
    std::string domain_;
    std::string type_;
    json::Document context_;
};

// The error of an uninstall request: domain "brax.uninstall", type "invalidRequest",
// context {"reason": reason}.
class UninstallError : public BraxActivityError {
  public:
    static constexpr const char* kDomain = "brax.uninstall";
    static constexpr const char* kType = "invalidRequest";
    explicit UninstallError(std::string_view reason);
};

// Receives an activity's reports. Called on the reporting thread, outside the activity's
// locks.
class BraxActivityListener {
  public:
    virtual ~BraxActivityListener() = default;
    virtual void onProgress(const BraxActivityProgress& activity) = 0;
    virtual void onCompleted(const BraxActivityProgress& activity) = 0;
    virtual void onError(const BraxActivityProgress& activity, const BraxActivityError& error) = 0;
    virtual void onAborted(const BraxActivityProgress& activity, const json::Value& context) = 0;
};

class BraxActivityProgress : public Serializable {
  public:
    ~BraxActivityProgress() override = default;

    // "type" = typeName(), "progress", "total", "percentComplete" (progress / total as a
    // fraction computed in float, -1 when total is 0) and "context" (what fillContext() adds,
    // else an empty object).
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    virtual bool isInactive() const { return false; }
    virtual float progress() const = 0;
    virtual float total() const = 0;
    virtual std::string typeName() const = 0;
    // Adds members to the activity's "context" object; false when it adds nothing.
    virtual bool fillContext(json::Value& context, json::Allocator& alloc) const;

    // Replaces the listener (releasing the old one); an empty reference removes it.
    virtual void setListener(RefPtr<BraxActivityListener> listener);
    // Each reports this activity to the listener, when one is set.
    virtual void notifyProgress();
    virtual void notifyCompleted();
    virtual void notifyError(const BraxActivityError& error);
    virtual void notifyAborted(const json::Value& context);

  protected:
    BraxActivityProgress() = default;
    RefPtr<BraxActivityListener> listener() const;

  private:
    mutable std::mutex listenerLock_;  // guards listener_ only; never held while it runs
    RefPtr<BraxActivityListener> listener_;
};

}  // namespace CV
