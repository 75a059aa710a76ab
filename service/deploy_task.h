// DeployTask: one install or update of a product, run by the TaskManager on a thread of its
// own, and the activity that reports it. Its events carry the task's "taskId" and the
// registering manager's "eventStreamRequestId"; it has three named stages, "download",
// "verify" and "install", and its progress (0 to 1 over the whole task) never goes back.
//
// The payload is downloaded into a staging folder under the products folder, checked against
// the manifest's MD5, unpacked there, marked with kInstallMarker, flushed to disk and moved
// into <products>/<identifier>/<version> with one rename; only then is the product recorded
// in the database. A cancel before that point removes the staging folder and reports
// "brax.activity.aborted"; after it the task completes. An update removes the versions it
// replaces by first moving each into staging, so a version folder in its place is always
// whole: a crash at any moment leaves every version complete or gone (see
// TaskManager::recover).
//
// Ownership: shared (RefPtr) by the TaskManager and its thread. cancel() and the accessors
// may be called from any thread; run() runs on the task's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "service/event_stream_hub.h"
#include "service/product_catalogue.h"
#include "service/product_database.h"
#include "servicelink/activity_task_progress.h"

namespace tolva::service {

using CV::makeRef;
using CV::RefPtr;

struct DeployRequest {
    std::string identifier;
    std::string versionCriteria;
    std::string deploymentType = "install";  // "install" or "update"
    bool keepExistingVersions = false;
    std::int64_t eventStreamRequestId = 0;
    // The process that asked for the task; its events go to that process's listeners (or
    // its user's). Unknown: the events reach no manager.
    std::optional<EventStreamHub::Peer> origin;
};

// Publishes a task's events to the hub, adding "taskId" and "eventStreamRequestId" to the
// body, for the listeners of the process that asked for the task.
class TaskEventPublisher : public CV::RemoteEventDispatcher {
  public:
    TaskEventPublisher(EventStreamHub& hub, std::int64_t taskId, std::int64_t eventStreamRequestId,
                       std::optional<EventStreamHub::Peer> origin);
    Dispatch eventDispatcher() override;

  private:
    EventStreamHub& hub_;
    const std::int64_t taskId_;
    const std::int64_t eventStreamRequestId_;
    const std::optional<EventStreamHub::Peer> origin_;
};

class DeployTask : public CV::CVATaskActivityProgress {
  public:
    static constexpr const char* kTypeName = "brax.deploy";
    static constexpr const char* kErrorDomain = "brax.deploy";
    static constexpr const char* kInstallMarker = ".brax-install";
    static constexpr const char* kStagingFolder = ".staging";
    enum eStage : int { kDownload = 0, kVerify = 1, kInstall = 2 };

    struct Environment {
        const ProductCatalogue* catalogue = nullptr;
        ProductDatabase* database = nullptr;
        std::filesystem::path productsDir;
        std::uint64_t downloadRate = 0;  // bytes per second, 0 = unpaced
    };

    DeployTask(std::int64_t taskId, DeployRequest request, const CatalogueRelease& release,
               Environment environment, RefPtr<CV::RemoteEventDispatcher> publisher);

    // Whether folder holds a complete install of identifier at version: a marker naming both.
    static bool hasCompleteMarker(const std::filesystem::path& folder,
                                  const std::string& identifier, const std::string& version);

    void run();
    void cancel() { cancel_.store(true); }
    bool isFinished() const { return finished_.load(); }
    const DeployRequest& request() const { return request_; }

    float progress() const override;
    float total() const override { return 1.0F; }
    std::string typeName() const override { return kTypeName; }
    bool fillContext(CV::json::Value& context, CV::json::Allocator& alloc) const override;
    int numOfStages() const override { return 3; }
    int currentStageIdx() const override;
    std::string stageName(int index) const override;

  private:
    // Moves the stage and progress forward (never back) and publishes when it moved enough.
    void advance(int stage, float progress, bool force = false);
    void fail(const std::string& type, const std::string& reason);
    void abort();
    bool install(const std::filesystem::path& staging);
    // Takes an older version out of the products folder and the database (update).
    void removeReplaced(const InstalledProduct& old, const std::filesystem::path& staging);

    const DeployRequest request_;
    const CatalogueRelease& release_;
    const Environment env_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex lock_;  // guards stage_, progress_, published_
    int stage_ = kDownload;
    float progress_ = 0;
    float published_ = -1;
};

}  // namespace tolva::service
