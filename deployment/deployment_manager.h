// CV::DeploymentManager: the process-wide owner of the two deployment operations the manager
// runs itself through helper programs installed beside it: uninstalling a product (the
// uninstaller helper) and repairing the background service (the deployer). It hands out
// local task ids (-101, -102, ...), keeps one DMUninstallActivityProgress per running
// uninstall, starts the helper through its platform runner, and turns the helper's reports
// (relayed by the service as "sys.helpertool.progress" / "sys.helpertool.completion") into
// progress, completion and error events for the interface.
//
// Ownership: instance() is created on first use and never destroyed; tests make their own
// managers with a runner of their choice. The manager owns its runner; active uninstalls are
// shared with the runner's jobs.
//
// Threads: uninstall runs on the caller's job; the runner's work runs as jobs of the job
// manager ("pool.dflt"); helper reports arrive on the event stream's callback thread. The
// manager's lock guards the task id counter, the active map and the event target; each
// activity's own lock guards its counters. Nothing is published under the manager's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/job.h"
#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "servicelink/activity_uninstall_progress.h"
#include "servicelink/brax_event_stream_relay.h"

namespace CV {

class LoggingComponent;

// The platform work of the deployment manager.
class DMPlatformImplementation {
  public:
    virtual ~DMPlatformImplementation() = default;
    // Starts the uninstall of one product as a job; its outcome reaches the activity.
    virtual RefPtr<JobBase> uninstall(const std::string& identifier, const std::string& version,
                                      std::int64_t taskId,
                                      const RefPtr<DMUninstallActivityProgress>& activity) = 0;
    // Starts the service repair as a job.
    virtual RefPtr<JobBase> repair() = 0;
    // Kept for the interface's shape: does nothing in this program.
    virtual void reserved() {}
    // File-system helpers of other parts; false when the work failed.
    virtual bool removeDirectoryTree(const std::filesystem::path& path);
    virtual bool removeFile(const std::filesystem::path& path);
    virtual bool pathExists(const std::filesystem::path& path);
};

class DeploymentManager : public BraxExternalToolEventTarget {
  public:
    static constexpr const char* kLogComponent = "DeploymentManager";
    static constexpr const char* kErrNotSupported = "Platform not supported";
    static constexpr const char* kErrNoProgress = "can't find progress";
    static constexpr std::int64_t kFirstLocalTaskId = -100;  // decremented before each use

    static DeploymentManager& instance();

    // A manager with the given runner (none: every operation throws kErrNotSupported).
    explicit DeploymentManager(std::unique_ptr<DMPlatformImplementation> runner);
    ~DeploymentManager() override;
    DeploymentManager(const DeploymentManager&) = delete;
    DeploymentManager& operator=(const DeploymentManager&) = delete;

    // Repairs the background service through the runner; the job, for whoever wants to wait.
    virtual RefPtr<JobBase> repairService();
    // The runner's operation that does nothing.
    virtual void reserved();

    // Where uninstall events go: the interface's dispatcher and the event stream request id
    // they carry. Uninstalls started before this publish nowhere.
    void setEventTarget(RefPtr<RemoteEventDispatcher> dispatcher,
                        std::int64_t eventStreamRequestId);

    // Starts an uninstall; the task id is requestedTaskId when it is not 0, else the next
    // local id. Throws kErrNotSupported without a runner.
    std::int64_t uninstall(const std::string& identifier, const std::string& version,
                           std::int64_t requestedTaskId);

    // A helper's progress report: stores index and count and publishes progress when they
    // changed. Unreadable reports are ignored; an unknown task throws kErrNoProgress.
    void helperProgress(const json::Value& body);
    // A helper's completion: removes the task and publishes its error or its completion.
    // False for an unreadable report; an unknown task throws kErrNoProgress.
    bool helperCompletion(const json::Value& body);

    // The relay's entry points: as above, with failures logged instead of thrown (the
    // callback thread has nobody to hand them to).
    void externalToolProgress(const json::Value& body) override;
    void externalToolCompletion(const json::Value& body) override;

    // The running uninstall of a task; null when there is none.
    RefPtr<DMUninstallActivityProgress> activeUninstall(std::int64_t taskId) const;
    std::size_t activeCount() const;

  private:
    std::unique_ptr<DMPlatformImplementation> runner_;
    LoggingComponent* log_;
    mutable std::recursive_mutex lock_;  // guards the fields below
    std::int64_t nextLocalTaskId_ = kFirstLocalTaskId;
    std::map<std::int64_t, RefPtr<DMUninstallActivityProgress>> active_;
    RefPtr<RemoteEventDispatcher> dispatcher_;
    std::int64_t eventStreamRequestId_ = 0;
};

}  // namespace CV
