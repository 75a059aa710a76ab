// CV::Promise<T>: the later result of an asynchronous operation (an HTTP response, a login, a
// close request...). It settles once, resolved with a T or rejected with a PromiseError, and
// its callbacks of that outcome run exactly once; threads blocked in wait() wake after them.
//
// Ownership: always created on the heap and shared between producer and consumers through
// RefPtr<Promise<T>> (CV::makePromise<T>()). A promise dropped while still unsettled rejects
// itself with "Promise Went Out of Scope" first, so no consumer waits forever.
//
// Threads: any thread may settle, register or wait. Promises schedule nothing: callbacks run
// on the thread that settles the promise, or at once on the registering thread when it is
// already settled. A consumer that needs another thread submits a job from its callback
// (foundation/job_manager.h). The state lock guards flags, value, error and callback lists;
// callbacks always run outside it, so they may register more callbacks or settle other
// promises. A callback that throws lets the exception reach the settling thread and skips the
// rest of its list; waiters are still woken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ref_ptr.h"

namespace CV {

// Why a promise was rejected. Value type.
struct PromiseError {
    static constexpr const char* kNotRejectedMessage = "Promise Not Rejected";
    static constexpr const char* kRejectedMessage = "Promise Rejected";
    static constexpr const char* kOutOfScopeMessage = "Promise Went Out of Scope";
    static constexpr const char* kGeneralCode = "promise.err.general";
    static constexpr const char* kStdErrorCode = "std.runtime.error";

    std::string message = kNotRejectedMessage;
    std::string code = kGeneralCode;
    std::string detail;
    std::int32_t number = 0;

    PromiseError() = default;
    explicit PromiseError(std::string msg, std::string errorCode = kGeneralCode,
                          std::string errorDetail = {}, std::int32_t errorNumber = 0)
        : message(std::move(msg)),
          code(std::move(errorCode)),
          detail(std::move(errorDetail)),
          number(errorNumber) {}

    // The error of a caught standard exception: its text with code "std.runtime.error".
    static PromiseError fromException(const std::exception& e) {
        return PromiseError(e.what(), kStdErrorCode);
    }

    bool operator==(const PromiseError&) const = default;
};

using PromiseErrorCallback = std::function<void(const PromiseError&)>;

// The part of a promise that does not depend on its value type.
class PromiseBase {
  public:
    PromiseBase() = default;
    virtual ~PromiseBase() = default;
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;

    void reject(const PromiseError& error) {
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (resolved_ || rejected_)
                return;
            rejected_ = true;
            error_ = error;
        }
        fireRejected();
    }
    // Rejects with the text and code "promise.err.general".
    void reject(const std::string& message) { reject(PromiseError(message)); }
    void reject(const char* message) { reject(PromiseError(message)); }
    // Rejects with "Promise Rejected".
    void reject() { reject(PromiseError(PromiseError::kRejectedMessage)); }
    // Rejects with the exception's text and code "std.runtime.error".
    void reject(const std::exception& e) { reject(PromiseError::fromException(e)); }

    // Runs the callback with the error once the promise is rejected: at once (on this thread)
    // when it already is, later on the rejecting thread when unsettled; never when resolved.
    void onRejected(PromiseErrorCallback callback) {
        std::unique_lock<std::mutex> guard(stateLock_);
        if (rejected_) {
            PromiseError copy = error_;
            guard.unlock();
            callback(copy);
            return;
        }
        if (!resolved_)
            errorCallbacks_.push_back(std::move(callback));
    }

    bool isResolved() const {
        std::lock_guard<std::mutex> guard(stateLock_);
        return resolved_;
    }
    bool isRejected() const {
        std::lock_guard<std::mutex> guard(stateLock_);
        return rejected_;
    }
    bool isSettled() const {
        std::lock_guard<std::mutex> guard(stateLock_);
        return resolved_ || rejected_;
    }
    // The error held: "Promise Not Rejected" until rejected.
    PromiseError error() const {
        std::lock_guard<std::mutex> guard(stateLock_);
        return error_;
    }

    // Blocks until the promise is settled and every callback of its outcome has returned.
    void wait() {
        std::unique_lock<std::mutex> guard(doneLock_);
        doneCv_.wait(guard, [this] { return done_; });
    }
    // True at once when done; otherwise waits once for at most `ms` milliseconds and tells
    // whether the promise became done meanwhile. waitFor(0) never blocks.
    bool waitFor(std::uint32_t ms) {
        std::unique_lock<std::mutex> guard(doneLock_);
        if (done_)
            return true;
        if (ms == 0)
            return false;
        return doneCv_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return done_; });
    }

  protected:
    virtual void fireRejected() {
        std::vector<PromiseErrorCallback> callbacks;
        PromiseError copy;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            callbacks.swap(errorCallbacks_);
            clearCallbacks();
            copy = error_;
        }
        CompletionGuard completion(*this);
        for (auto& cb : callbacks)
            cb(copy);
    }
    virtual void fireCompleted() {
        std::lock_guard<std::mutex> guard(doneLock_);
        done_ = true;
        doneCv_.notify_all();
    }
    // Empties the callback lists; called with the state lock held.
    virtual void clearCallbacks() { errorCallbacks_.clear(); }

    // Marks the promise done when the callbacks of its outcome have returned, or when one of
    // them threw: a throwing callback must not leave waiters blocked for ever.
    struct CompletionGuard {
        explicit CompletionGuard(PromiseBase& p) : promise(p) {}
        ~CompletionGuard() { promise.fireCompleted(); }
        PromiseBase& promise;
    };

    // Rejects an unsettled promise that is going away. A callback's exception cannot leave a
    // destructor, so it is dropped here.
    void rejectOutOfScope() noexcept {
        try {
            reject(PromiseError(PromiseError::kOutOfScopeMessage));
        } catch (...) {
        }
    }

    mutable std::mutex stateLock_;  // guards resolved_, rejected_, error_, callback lists, value
    bool resolved_ = false;
    bool rejected_ = false;
    std::mutex doneLock_;  // guards done_
    std::condition_variable doneCv_;
    bool done_ = false;
    PromiseError error_;
    std::vector<PromiseErrorCallback> errorCallbacks_;
};

template <typename T>
class Promise : public PromiseBase {
  public:
    using ValueCallback = std::function<void(const T&)>;

    // An unsettled promise.
    Promise() = default;
    // A promise already resolved with the value.
    explicit Promise(T value) : value_(std::move(value)) {
        resolved_ = true;
        done_ = true;
    }
    ~Promise() override {
        bool unsettled;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            unsettled = !resolved_ && !rejected_;
        }
        if (unsettled)
            rejectOutOfScope();
    }

    void resolve(T value) {
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (resolved_ || rejected_)
                return;
            resolved_ = true;
            value_.emplace(std::move(value));
        }
        fireResolved();
    }

    // Runs the callback with the value once the promise is resolved: at once (on this thread)
    // when it already is, later on the resolving thread when unsettled; never when rejected.
    void onResolved(ValueCallback callback) {
        std::unique_lock<std::mutex> guard(stateLock_);
        if (resolved_) {
            guard.unlock();
            // The value never changes once set, so it is read outside the lock.
            callback(*value_);
            return;
        }
        if (!rejected_)
            valueCallbacks_.push_back(std::move(callback));
    }

    // Both outcomes at once.
    void then(ValueCallback resolved, PromiseErrorCallback rejected) {
        onResolved(std::move(resolved));
        onRejected(std::move(rejected));
    }

    // The value of a resolved promise; empty while unsettled or when rejected.
    std::optional<T> value() const {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!resolved_)
            return std::nullopt;
        return value_;
    }

  protected:
    void clearCallbacks() override {
        PromiseBase::clearCallbacks();
        valueCallbacks_.clear();
    }

    virtual void fireResolved() {
        std::vector<ValueCallback> callbacks;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            callbacks.swap(valueCallbacks_);
            clearCallbacks();
        }
        CompletionGuard completion(*this);
        for (auto& cb : callbacks)
            cb(*value_);
    }

  private:
    std::vector<ValueCallback> valueCallbacks_;
    std::optional<T> value_;
};

// A fresh unsettled promise behind its shared handle.
template <typename T>
RefPtr<Promise<T>> makePromise() {
    return makeRef<Promise<T>>();
}

// A promise already resolved with the value.
template <typename T>
RefPtr<Promise<T>> makeResolvedPromise(T value) {
    return makeRef<Promise<T>>(std::move(value));
}

}  // namespace CV
