/*
 * Runs the analytics client. initSession makes one blocking start-session call, keeps the returned
 * session id and starts a worker thread. submitEvent, countFrame and flushFrameCount all go
 * through queue(), which stamps each event with the current session id under lock_ and wakes the
 * worker. The worker sends events one at a time without holding the lock. endSession first clears
 * the session id, then lets the worker send what is queued, joins it, and sends the end-session
 * call. lifecycle_ serialises initSession, endSession and the destructor; the error callback is
 * copied under lock_ and called outside it.
 */
#include "analytics/tl_analytics.h"

#include <optional>

#include "foundation/logger.h"
#include "platform/instance_lock.h"
#include "platform/thread_name.h"
#include "servicelink/brax_connection.h"

namespace TlAnalytics {

namespace {

constexpr const char* kLogComponent = "Analytics";
constexpr const char* kErrorDomain = "General";
constexpr const char* kOverview = "An error has occurred.";
constexpr const char* kServiceNotAvailableId = "service.notavailable";
constexpr const char* kInvalidResponseId = "service.invalidresponse";
constexpr const char* kServiceNotAvailableDetails =
    "The connection to the service was rejected or the service is unavailable";

// The context and details written into the error record when a call gets an unreadable reply.
struct CallContext {
    const char* context;
    const char* details;
};
constexpr CallContext kInitContext{
    "TlAnalytics.initSession",
    "Invalid response from the service while initializing analytics session"};
constexpr CallContext kSubmitContext{
    "TlAnalytics.submitEvent",
    "Invalid response from the service while submitting analytics event"};
constexpr CallContext kEndContext{
    "TlAnalytics.endSession", "Invalid response from the service while ending analytics session"};

// One analytics call on a connection of its own. Returns the error to report, or nothing
// when the reply read as a response record (then in reply).
std::optional<TolvaHub::TlAnalyticsError> call(const std::string& pipeName, const char* resource,
                                               const CV::BXSerializable& content,
                                               const CallContext& where,
                                               TolvaHub::TlAnalyticsResponse& reply) {
    // Every error shares this domain and overview; each failure branch below fills in the code,
    // identifier, context and details.
    TolvaHub::TlAnalyticsError error;
    error.errorDomain = kErrorDomain;
    error.overview = kOverview;
    try {
        // Each call opens its own connection, which is destroyed when the try block ends.
        CV::BraxConnection connection(pipeName);
        connection.open();
        // Only the reply's shape is checked (sessionId, statusCode, statusDescription with the
        // right types); statusCode itself is not looked at here.
        if (reply.readText(connection.send(resource, content, kAnalyticsActionType)))
            return std::nullopt;
        error.errorCode = kInvalidResponse;
        error.identifier = kInvalidResponseId;
        error.context = where.context;
        error.details = where.details;
    } catch (const CV::BraxConnectionException& e) {
        // A pipe failure is reported as 1001 "service.notavailable" with the fixed context
        // "service". Any other connection exception becomes 1002 with the exception text appended,
        // e.g. "Invalid response from the service while ending analytics session: <what>".
        if (e.code() == CV::BraxConnectionException::kPipe) {
            error.errorCode = kServiceNotAvailable;
            error.identifier = kServiceNotAvailableId;
            error.context = "service";
            error.details = kServiceNotAvailableDetails;
        } else {
            error.errorCode = kInvalidResponse;
            error.identifier = kInvalidResponseId;
            error.context = where.context;
            error.details = std::string(where.details) + ": " + e.what();
        }
    } catch (const std::exception& e) {
        // Any other std::exception is handled like a non-pipe connection failure.
        error.errorCode = kInvalidResponse;
        error.identifier = kInvalidResponseId;
        error.context = where.context;
        error.details = std::string(where.details) + ": " + e.what();
    }
    return error;
}

}  // namespace

// Matches exact values only, so a combination such as 3 (production | alpha) gives "unknown build
// type".
std::string buildTypeText(int buildType) {
    switch (buildType) {
        case kBuildUndefined:
            return "undefined";
        case kBuildProduction:
            return "production";
        case kBuildAlpha:
            return "alpha";
        case kBuildBeta:
            return "beta";
        case kBuildQa:
            return "qa";
        default:
            return "unknown build type";
    }
}

// The local static is initialised once, even when several threads make the first call at the same
// time.
TlAnalyticsImpl_TolvaApp& TlAnalyticsImpl_TolvaApp::instance() {
    // Never destroyed: scoped event records may submit while static objects go away.
    static auto* impl = new TlAnalyticsImpl_TolvaApp();
    return *impl;
}

TlAnalyticsImpl_TolvaApp::TlAnalyticsImpl_TolvaApp(std::string pipeName)
    : pipeName_(std::move(pipeName)), log_(CV::Logger::instance().getComponent(kLogComponent)) {}

// drain is false: the worker exits without sending its queue, and no end-session call is made.
TlAnalyticsImpl_TolvaApp::~TlAnalyticsImpl_TolvaApp() {
    std::lock_guard<std::mutex> life(lifecycle_);
    stopWorker(false);
}

int TlAnalyticsImpl_TolvaApp::initSession(const SessionInfo& info) {
    std::lock_guard<std::mutex> life(lifecycle_);
    // Lock order throughout is lifecycle_ first, then lock_.
    if (hasSession()) {
        report(kSessionAlreadyOpen, kMsgSessionAlreadyOpen);
        return kSessionAlreadyOpen;
    }
    TolvaHub::TlAnalyticsSession record;
    record.buildDescription = info.buildDescription;
    record.buildType = buildTypeText(info.buildType);
    record.hostSignature = info.hostSignature;
    record.productId = info.productId;
    record.versionMajor = info.versionMajor;
    record.versionMinor = info.versionMinor;
    record.versionBug = info.versionBug;
    record.versionBuild = info.versionBuild;
    // The field is left empty when the current user's name is not available.
    record.machineUser = platform::currentUserName().value_or("");

    TolvaHub::TlAnalyticsResponse reply;
    // The blocking call holds only lifecycle_; until it returns, sessionId_ is empty, so events
    // submitted meanwhile get 1003.
    if (auto error = call(pipeName_, kStartSessionResource, record, kInitContext, reply)) {
        // The callback first receives the service error's own code (1001 or 1002), then 1005.
        reportError(*error);
        report(kSessionNotAcquired, kMsgSessionNotAcquired);
        return kSessionNotAcquired;
    }
    // A well-formed reply without a session id fails with 1005 alone, with no service error
    // reported.
    if (reply.sessionId.empty()) {
        report(kSessionNotAcquired, kMsgSessionNotAcquired);
        return kSessionNotAcquired;
    }
    {
        // A previous stopWorker left stop_ set to true; without this reset, the new worker would
        // wake, find the queue empty and exit at once.
        std::lock_guard<std::mutex> guard(lock_);
        sessionId_ = reply.sessionId;
        stop_ = false;
        drain_ = false;
        queue_.clear();
    }
    // worker_ cannot be joinable here: a session was not open, and every earlier worker was joined
    // by endSession's stopWorker. Assigning to a joinable std::thread would call std::terminate.
    worker_ = std::thread([this] { workerLoop(); });
    CV::LogLine(log_, CV::kLogInfo) << "Analytics session opened";
    return kOk;
}

int TlAnalyticsImpl_TolvaApp::submitEvent(TlAnalyticsEvent& event) {
    if (event.submitted_) {
        const std::string message = "The event " + event.name_ + " has already been submitted";
        report(kAlreadySubmitted, message);
        return kAlreadySubmitted;
    }
    // On failure submitted_ stays false, so the record's destructor will try again through
    // instance() unless discard() is called.
    const int result = queue(event.name_, event.parameters_);
    if (result == kOk)
        event.submitted_ = true;
    return result;
}

int TlAnalyticsImpl_TolvaApp::queue(const std::string& name, const Parameters& parameters) {
    int result = kOk;
    {
        // The session id is copied into each Pending, so events already queued keep it after
        // endSession clears sessionId_.
        std::lock_guard<std::mutex> guard(lock_);
        if (sessionId_.empty())
            result = kNoSession;
        else if (queue_.size() >= kMaxQueuedEvents)
            result = kQueueFull;
        else
            queue_.push_back({name, parameters, sessionId_});
    }
    // Notifying and reporting happen after lock_ is released, because report() takes lock_ itself
    // and std::mutex is not recursive.
    if (result == kOk)
        wake_.notify_one();
    else if (result == kNoSession)
        report(kNoSession, kMsgNoSessionForEvent);
    else
        report(kQueueFull,
               "The TlAnalytics event queue is full; the event " + name + " was dropped");
    return result;
}

int TlAnalyticsImpl_TolvaApp::endSession(bool leaveSessionOpen) {
    std::lock_guard<std::mutex> life(lifecycle_);
    TolvaHub::TlAnalyticsSessionEnd end;
    {
        std::lock_guard<std::mutex> guard(lock_);
        end.sessionId = sessionId_;
        // Events submitted from now on find no session; those already queued still go.
        sessionId_.clear();
    }
    if (end.sessionId.empty()) {
        report(kNoSession, kMsgNoSessionToEnd);
        return kNoSession;
    }
    // Drains before the end call, so queued events reach the service ahead of the session's end; a
    // failed send cuts the drain short.
    stopWorker(true);
    // The result is kOk even when the end call fails; that failure reaches the caller only through
    // the error callback.
    end.leaveSessionOpen = leaveSessionOpen;
    TolvaHub::TlAnalyticsResponse reply;
    if (auto error = call(pipeName_, kEndSessionResource, end, kEndContext, reply))
        reportError(*error);
    else
        CV::LogLine(log_, CV::kLogInfo) << "Analytics session ended";
    return kOk;
}

int TlAnalyticsImpl_TolvaApp::setErrorCallback(ErrorCallback callback) {
    std::lock_guard<std::mutex> guard(lock_);
    // report() and reportError() take a copy under lock_, so replacing the callback while one runs
    // is allowed.
    callback_ = std::move(callback);
    return kOk;
}

// Counts frames whether or not a session is open. When the threshold is 0, the event is never
// reached and the counter only grows.
int TlAnalyticsImpl_TolvaApp::countFrame(std::uint32_t threshold, const EventParameters& event) {
    // One step without a lock: the caller whose frame reaches the threshold takes it off the
    // counter and submits the event.
    std::uint32_t current = frames_.load();
    std::uint32_t next = 0;
    bool reached = false;
    // compare_exchange_weak reloads current on failure, so next and reached are recomputed from
    // the latest value. Example with threshold 3: current 2 gives next 3, the counter is set to 0
    // and the event goes out with frame.count 3.
    do {
        next = current + 1;
        reached = threshold != 0 && next >= threshold;
    } while (!frames_.compare_exchange_weak(current, reached ? next - threshold : next));
    // The threshold is taken off the counter even if queueing the event then fails.
    return reached ? frameEvent(event, next) : kOk;
}

int TlAnalyticsImpl_TolvaApp::flushFrameCount(const EventParameters& event) {
    // exchange returns the old count and zeroes it in one step; a count of 0 is still submitted.
    return frameEvent(event, frames_.exchange(0));
}

int TlAnalyticsImpl_TolvaApp::frameEvent(const EventParameters& event, std::uint32_t count) {
    Parameters parameters = event.parameters;
    // Appended after the caller's parameters, e.g. {"scene","a"} followed by {"frame.count","3"}.
    parameters.emplace_back(kFrameCountKey, std::to_string(count));
    return queue(event.name, parameters);
}

bool TlAnalyticsImpl_TolvaApp::hasSession() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !sessionId_.empty();
}

std::string TlAnalyticsImpl_TolvaApp::sessionId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sessionId_;
}

bool TlAnalyticsImpl_TolvaApp::waitUntilSent(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    // sending_ covers an event that has been popped but not yet sent; checking only for an empty
    // queue would return before that send finishes.
    return idle_.wait_for(guard, limit, [this] { return queue_.empty() && !sending_; });
}

void TlAnalyticsImpl_TolvaApp::workerLoop() {
    platform::setCurrentThreadName("analytics");
    // lock_ is held throughout, except while an event is being sent.
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stop_ || !queue_.empty(); });
        // Exits when the queue is empty after a stop, or on a stop without drain. With drain set,
        // it keeps sending until the queue is empty.
        if (queue_.empty() || (stop_ && !drain_))
            break;
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
        // Unlocked so that queue() and submitters are not blocked by the pipe call; sendEvent's
        // reportError takes lock_ itself.
        guard.unlock();
        const bool sent = sendEvent(next);
        guard.lock();
        sending_ = false;
        // While stopping, one failed send is enough: the rest would fail the same way and
        // hold up the end of the run.
        if (!sent && stop_)
            drain_ = false;
        // Wakes waitUntilSent callers once the last queued event has been handled.
        if (queue_.empty())
            idle_.notify_all();
    }
    // Whatever is left after an undrained stop or a failed send is dropped, and waiters are woken
    // so waitUntilSent can return.
    queue_.clear();
    idle_.notify_all();
}

bool TlAnalyticsImpl_TolvaApp::sendEvent(const Pending& event) {
    TolvaHub::TloAnalyticsEvent record;
    record.eventName = event.name;
    record.sessionId = event.sessionId;
    for (const auto& [key, value] : event.parameters)
        record.parameters.push_back({key, value});
    TolvaHub::TlAnalyticsResponse reply;
    // A failed event is reported and not retried; the worker moves on to the next one.
    if (auto error = call(pipeName_, kStoreEventResource, record, kSubmitContext, reply)) {
        reportError(*error);
        return false;
    }
    return true;
}

void TlAnalyticsImpl_TolvaApp::stopWorker(bool drain) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        drain_ = drain;
    }
    // The join happens outside lock_, because the worker needs lock_ to see stop_ and exit.
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    std::lock_guard<std::mutex> guard(lock_);
    queue_.clear();
}

void TlAnalyticsImpl_TolvaApp::report(int code, const std::string& message) {
    CV::LogLine(log_, CV::kLogDebug) << "Analytics " << code << ": " << message;
    ErrorCallback callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        callback = callback_;
    }
    if (callback)
        callback(code, message);
}

// The callback receives the record's double errorCode as an int (e.g. 1001), with the describe()
// text.
void TlAnalyticsImpl_TolvaApp::reportError(const TolvaHub::TlAnalyticsError& error) {
    const std::string text = error.describe();
    CV::LogLine(log_, CV::kLogWarning) << text;
    ErrorCallback callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        callback = callback_;
    }
    if (callback)
        callback(static_cast<int>(error.errorCode), text);
}

TlAnalyticsEvent::~TlAnalyticsEvent() {
    // An unnamed record never submits. Submitting goes through the process instance, not a test's
    // own instance, and its result is ignored.
    if (submitted_ || name_.empty())
        return;
    try {
        TlAnalyticsImpl_TolvaApp::instance().submitEvent(*this);
    } catch (...) {
        // A failing event never affects the code that recorded it.
    }
}

}  // namespace TlAnalytics
