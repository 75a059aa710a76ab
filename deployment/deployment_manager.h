// CV::DeploymentManager: the process-wide owner of the deployment operations the manager
// runs itself through helper programs installed beside it: uninstalling a product (the
// uninstaller helper), repairing the background service (the deployer) and resetting the
// service's product database (tl1). It hands out local task ids (-101, -102, ...), keeps one
// DMUninstallActivityProgress per running uninstall, starts the helper through its platform
// runner, and turns the helper's reports (relayed by the service as "sys.helpertool.progress"
// / "sys.helpertool.completion") into progress, completion and error events for the
// interface.
//
// An uninstall stays in the active list until exactly one of these ends it, and whichever
// comes first publishes: its completion report; a helper that could not be started or did
// not exit 0 (its error); a helper that exited 0 but whose completion did not arrive within
// kCompletionGrace (kErrNoReport). Later reports for that task find no progress.
//
// Ownership: instance() is created on first use and never destroyed; tests make their own
// managers with a runner of their choice. The manager owns its runner; the active list is
// shared with the runner's jobs, which may outlive the manager.
//
// Threads: uninstall runs on the caller's job; the runner's work runs as jobs of the job
// manager ("pool.dflt"); helper reports arrive on the event stream's callback thread. The
// manager's lock guards the task id counter and the event target; the active list has its
// own lock; each activity's own lock guards its counters. Nothing is published under any of
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/job.h"
#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "servicelink/activity_uninstall_progress.h"
#include "servicelink/brax_event_stream_relay.h"

namespace CV {

class LoggingComponent;

// How a helper run ended, as the runner saw it.
struct HelperRunEnd {
    bool started = false;  // the program was started
    std::string failure;   // "" when it was started and exited 0; else the reason shown
};

// What the manager does when an uninstall's helper has ended; it returns the job's result.
using UninstallEndHandler = std::function<eJobResult(const HelperRunEnd&)>;

// One run of a helper program that acts on the service (repair, database reset). The
// program is started, or found impossible to start, before the operation that made the job
// returns, so started() answers at once; the job then waits for the program. It ends
// kJobDone when the program exited 0, kJobFailed when it could not be started (the reason is
// logged) or did not exit 0.
class HelperToolJob : public Job {
  public:
    // waitForExit: waits for the started program; its exit code, nothing when it was killed.
    HelperToolJob(std::string program, bool started, std::string failure,
                  std::function<std::optional<int>()> waitForExit);

    const char* name() const override { return "cv.helper.tool"; }
    eJobResult run() override;

    const std::string& program() const { return program_; }
    // Whether the program was started (for pkexec: the elevation tool).
    bool started() const { return started_; }
    // Why it could not be started; "" when it was.
    const std::string& failure() const { return failure_; }
    // Its exit code once the job has run; nothing before, when not started or when killed.
    std::optional<int> exitCode() const;

  private:
    const std::string program_;
    const bool started_;
    const std::string failure_;
    std::function<std::optional<int>()> waitForExit_;
    mutable std::mutex lock_;  // guards exitCode_
    std::optional<int> exitCode_;
};

// The platform work of the deployment manager.
class DMPlatformImplementation {
  public:
    virtual ~DMPlatformImplementation() = default;
    // Starts the uninstall of one product as a job; when its helper has ended (or could not
    // start) the job hands the outcome to onEnd and ends with what onEnd returns.
    virtual RefPtr<JobBase> uninstall(const std::string& identifier, const std::string& version,
                                      std::int64_t taskId,
                                      const RefPtr<DMUninstallActivityProgress>& activity,
                                      UninstallEndHandler onEnd) = 0;
    // Starts the service repair; the job waits for it.
    virtual RefPtr<HelperToolJob> repair() = 0;
    // Starts the rebuild of the service's product database; the job waits for it.
    virtual RefPtr<HelperToolJob> resetDatabase() = 0;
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
    static constexpr const char* kErrNoReport =
        "the uninstaller ended without reporting its result";
    static constexpr std::int64_t kFirstLocalTaskId = -100;  // decremented before each use
    // How long a completion report may take to arrive through the service after the
    // uninstaller exited 0 (it reports before it exits, so this only covers the relay).
    static constexpr std::chrono::seconds kCompletionGrace{3};

    static DeploymentManager& instance();

    // A manager with the given runner (none: every operation throws kErrNotSupported).
    explicit DeploymentManager(std::unique_ptr<DMPlatformImplementation> runner);
    ~DeploymentManager() override;
    DeploymentManager(const DeploymentManager&) = delete;
    DeploymentManager& operator=(const DeploymentManager&) = delete;

    // Repairs the background service (cvdeploy): stops the service behind the service socket
    // and starts it again. The returned job is never null; see HelperToolJob: started() is
    // known on return, the job's result says whether the repair worked.
    virtual RefPtr<HelperToolJob> repairService();
    // Resets the service's product database (tl1 service repair --force): rebuilt from the
    // products folder. The returned job is never null. Whether the tool could be started is
    // known synchronously: job->started() on return (false: job->failure() says why, and the
    // job ends kJobFailed). The job's result then says whether the rebuild worked (kJobDone:
    // the tool exited 0). Elevated only when the service runs system-wide.
    virtual RefPtr<HelperToolJob> resetDatabase();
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
    // False for an unreadable report; an unknown task (never started, already ended, or
    // given up on after the helper ended) throws kErrNoProgress.
    bool helperCompletion(const json::Value& body);

    // The relay's entry points: as above, with failures logged instead of thrown (the
    // callback thread has nobody to hand them to).
    void externalToolProgress(const json::Value& body) override;
    void externalToolCompletion(const json::Value& body) override;

    // The running uninstall of a task; null when there is none.
    RefPtr<DMUninstallActivityProgress> activeUninstall(std::int64_t taskId) const;
    std::size_t activeCount() const;

  private:
    class ActiveUninstalls;

    std::unique_ptr<DMPlatformImplementation> runner_;
    LoggingComponent* log_;
    // The running uninstalls; shared with the runner's jobs, which may end after the manager.
    const std::shared_ptr<ActiveUninstalls> active_;
    mutable std::recursive_mutex lock_;  // guards the fields below
    std::int64_t nextLocalTaskId_ = kFirstLocalTaskId;
    RefPtr<RemoteEventDispatcher> dispatcher_;
    std::int64_t eventStreamRequestId_ = 0;
};

}  // namespace CV
