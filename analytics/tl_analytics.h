// Usage analytics: a session opened at start with the application's identity, events queued
// and sent to the analytics sink through the background service by one worker thread while
// the session is open, and the session ended at exit.
//
// TlAnalytics::TlAnalyticsImpl_TolvaApp is the implementation; the program uses one, created
// on first use (instance()) and never destroyed; tests make their own. TlAnalyticsEvent is the
// scoped event record: it submits itself through instance() when it goes out of scope unless
// it was submitted already.
//
// Failures are result codes (below) and calls of the error callback; nothing is thrown to the
// caller. Threads: initSession and endSession are serialised with each other; submitEvent,
// countFrame and flushFrameCount may be called from any thread (the frame counter is atomic).
// The error callback runs on the calling thread or on the worker thread, never under a lock
// of this class.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/tl_analytics_records.h"

namespace CV {
class LoggingComponent;
}

namespace TlAnalytics {

inline constexpr int kOk = 0;
// A service call failed: the service could not be reached, or it did not answer with a
// reply record. Passed to the error callback (the caller sees 1005 from initSession).
inline constexpr int kServiceNotAvailable = 1001;
inline constexpr int kInvalidResponse = 1002;
inline constexpr int kNoSession = 1003;
inline constexpr int kSessionAlreadyOpen = 1004;
inline constexpr int kSessionNotAcquired = 1005;
inline constexpr int kAlreadySubmitted = 1006;
// The queue of unsent events is full (the service does not keep up or does not answer); the
// event was dropped.
inline constexpr int kQueueFull = 1007;

inline constexpr const char* kMsgNoSessionForEvent =
    "A valid TlAnalytics session is required to send an TlAnalytics event.";
inline constexpr const char* kMsgNoSessionToEnd = "No TlAnalytics session available";
inline constexpr const char* kMsgSessionAlreadyOpen =
    "An TlAnalytics session is already available. End current session before creating a new "
    "session";
inline constexpr const char* kMsgSessionNotAcquired =
    "An TlAnalytics session could not be acquired";

inline constexpr const char* kStartSessionResource = "/tlo/v1/analytics/startsession";
inline constexpr const char* kStoreEventResource = "/tlo/v1/analytics/storeevent";
inline constexpr const char* kEndSessionResource = "/tlo/v1/analytics/endsession";
// Analytics calls go without the session fields of the service client's requests.
inline constexpr double kAnalyticsActionType = 4;

inline constexpr const char* kFrameCountKey = "frame.count";

// Build types of the session record.
inline constexpr int kBuildUndefined = 0;
inline constexpr int kBuildProduction = 1;
inline constexpr int kBuildAlpha = 2;
inline constexpr int kBuildBeta = 4;
inline constexpr int kBuildQa = 8;
// "undefined", "production", "alpha", "beta", "qa"; any other value "unknown build type".
std::string buildTypeText(int buildType);

using Parameters = std::vector<std::pair<std::string, std::string>>;

// What the caller tells about the application when it opens a session.
struct SessionInfo {
    std::string buildDescription;
    std::string hostSignature;
    std::string productId;
    int buildType = kBuildUndefined;
    int versionMajor = 0;
    int versionMinor = 0;
    int versionBug = 0;
    int versionBuild = 0;
};

// The name and parameters of the events countFrame and flushFrameCount submit.
struct EventParameters {
    std::string name;
    Parameters parameters;
};

using ErrorCallback = std::function<void(int code, const std::string& message)>;

class TlAnalyticsEvent;

class TlAnalyticsAPI {
  public:
    virtual ~TlAnalyticsAPI() = default;
    virtual int initSession(const SessionInfo& info) = 0;
    virtual int submitEvent(TlAnalyticsEvent& event) = 0;
    virtual int endSession(bool leaveSessionOpen) = 0;
    virtual int setErrorCallback(ErrorCallback callback) = 0;
    virtual int countFrame(std::uint32_t threshold, const EventParameters& event) = 0;
    virtual int flushFrameCount(const EventParameters& event) = 0;
};

class TlAnalyticsImpl_TolvaApp : public TlAnalyticsAPI {  // NOLINT(readability-identifier-naming)
  public:
    // Unsent events kept at most; more are dropped with kQueueFull.
    static constexpr std::size_t kMaxQueuedEvents = 256;

    // The process's implementation, created on first use.
    static TlAnalyticsImpl_TolvaApp& instance();

    // pipeName: the service socket's name (tests may point elsewhere).
    explicit TlAnalyticsImpl_TolvaApp(std::string pipeName = "xbx_link");
    // Stops a worker that still runs (its queued events are dropped) without ending the
    // session at the service.
    ~TlAnalyticsImpl_TolvaApp() override;
    TlAnalyticsImpl_TolvaApp(const TlAnalyticsImpl_TolvaApp&) = delete;
    TlAnalyticsImpl_TolvaApp& operator=(const TlAnalyticsImpl_TolvaApp&) = delete;

    // Opens a session at the service (blocks for the call): 0, 1004 when one is open, 1005
    // when none could be obtained.
    int initSession(const SessionInfo& info) override;
    // Queues the event: 0, 1003 without a session, 1006 when it was submitted before, 1007
    // when the queue is full. The event counts as submitted once queued.
    int submitEvent(TlAnalyticsEvent& event) override;
    // Sends what is queued (until a send fails), stops the worker and ends the session at the
    // service: 0, or 1003 without a session.
    int endSession(bool leaveSessionOpen) override;
    int setErrorCallback(ErrorCallback callback) override;
    // One more frame; at threshold, submits the event with "frame.count" and takes the
    // threshold off the counter. The result of that submit, else 0.
    int countFrame(std::uint32_t threshold, const EventParameters& event) override;
    // Submits the event with "frame.count" = the counter, and sets the counter to 0.
    int flushFrameCount(const EventParameters& event) override;

    bool hasSession() const;
    std::string sessionId() const;
    std::uint32_t frameCount() const { return frames_.load(); }
    // Waits until every queued event was taken and handled by the worker; false on time-out.
    bool waitUntilSent(std::chrono::milliseconds limit);

  private:
    struct Pending {
        std::string name;
        Parameters parameters;
        std::string sessionId;
    };
    int queue(const std::string& name, const Parameters& parameters);
    int frameEvent(const EventParameters& event, std::uint32_t count);
    void workerLoop();
    bool sendEvent(const Pending& event);
    void stopWorker(bool drain);
    void report(int code, const std::string& message);
    void reportError(const TolvaHub::TlAnalyticsError& error);

    const std::string pipeName_;
    CV::LoggingComponent* log_;
    std::mutex lifecycle_;     // serialises initSession, endSession and the destructor
    mutable std::mutex lock_;  // guards the members below up to worker_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::string sessionId_;
    std::deque<Pending> queue_;
    bool stop_ = false;
    bool drain_ = false;  // send what is queued before stopping
    bool sending_ = false;
    ErrorCallback callback_;
    std::thread worker_;  // started by initSession, joined by endSession (lifecycle_ held)
    std::atomic<std::uint32_t> frames_{0};
};

// The scoped event record: a name, its parameters and whether it was submitted. One thread
// at a time.
class TlAnalyticsEvent {
  public:
    explicit TlAnalyticsEvent(std::string name = {}, Parameters parameters = {})
        : name_(std::move(name)), parameters_(std::move(parameters)) {}
    // Submits the event through the process's implementation when it has a name and was not
    // submitted yet.
    ~TlAnalyticsEvent();
    TlAnalyticsEvent(const TlAnalyticsEvent&) = delete;
    TlAnalyticsEvent& operator=(const TlAnalyticsEvent&) = delete;

    void add(std::string key, std::string value) {
        parameters_.emplace_back(std::move(key), std::move(value));
    }
    const std::string& name() const { return name_; }
    const Parameters& parameters() const { return parameters_; }
    bool submitted() const { return submitted_; }
    // The record gives up: it will not submit itself (a failed submit not to be retried).
    void discard() { submitted_ = true; }

  private:
    friend class TlAnalyticsImpl_TolvaApp;
    std::string name_;
    Parameters parameters_;
    bool submitted_ = false;
};

}  // namespace TlAnalytics
