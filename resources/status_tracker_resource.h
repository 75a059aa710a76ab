// CV::StatusTrackerResource: the "status" resource of the interface, the page's view of the
// status tracker (foundation/status_tracker.h), and the relay of its changes to the page.
//
//   GET /status?items=internet,service
//       {"internet": {"status": "available", "context": {...}}, "service": {...}}
//
// "items" is a comma-separated list of tracked names (percent-encoded as a query value);
// without it every tracked name is answered. Each status is "available", "notAvailable",
// "error" or "unknown". A name whose status is not known yet is answered once its strategy
// first reports (the tracker's promise for it), or as "unknown" with a "message" in its
// context when the promise is rejected (no such name, strategy removed) or nothing came
// within kFirstReportWaitMs. Without a tracker the request answers 500.
//
// Every change the tracker reports is pushed to the page as the notification
// "cv.tracked.status.update" {"identifier", "status", "context"} through the notify function
// (the application hands it the main view's notifier).
//
// Ownership: shared by the view's API root and the controller; the tracker is the caller's:
// it must outlive the resource, or be detached first with setTracker(nullptr). Threads: GET
// on the routing thread, answered there or from the thread that settles the promise (or the
// wait job on "pool.dflt"); notifications are sent on the strategies' threads. The resource's
// lock guards the tracker pointer and listener id and is never held while the tracker runs a
// listener or a promise callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "resources/server_resource_handler.h"

namespace CV {

class JobManager;
class StatusTracker;

class StatusTrackerResource : public ServerResourceHandlerBase {
  public:
    static constexpr const char* kName = "status";
    static constexpr const char* kUpdateTopic = "cv.tracked.status.update";
    static constexpr std::uint32_t kFirstReportWaitMs = 10000;

    // Sends one notification (type, data) to the page.
    using Notify = std::function<void(const std::string& type, const json::Value& data)>;

    // tracker may be null (GET then answers 500); jobs runs the wait bound (the process's
    // job manager when null).
    explicit StatusTrackerResource(StatusTracker* tracker, Notify notify = nullptr,
                                   JobManager* jobs = nullptr);
    ~StatusTrackerResource() override;

    // Stops listening to the current tracker and listens to this one (null: none).
    void setTracker(StatusTracker* tracker);
    // Where the changes go from now on (null: nowhere).
    void setNotify(Notify notify);

    HandlerStatus handleGet(const RefPtr<ServerRequest>& request) override;
    std::string name() const override { return kName; }

    // The names listed by the request's "items" query value; empty when there is none.
    static std::vector<std::string> requestedItems(const ServerRequest& request);

  private:
    struct Relay;

    JobManager& jobs_;
    std::shared_ptr<Relay> relay_;  // shared with the tracker listener
    std::mutex lock_;               // guards tracker_, listenerId_
    StatusTracker* tracker_ = nullptr;
    std::int32_t listenerId_ = 0;
};

}  // namespace CV
