#include "deployment/deployment_manager.h"

#include <condition_variable>
#include <map>
#include <stdexcept>
#include <system_error>

#include "deployment/linux_deployment_runner.h"
#include "foundation/logger.h"
#include "servicelink/activity_external_tool.h"

namespace CV {

// The running uninstalls by task id. Whoever takes a task out publishes its end, so an
// uninstall ends once whichever of its completion report and its helper's exit comes first.
class DeploymentManager::ActiveUninstalls {
  public:
    void add(std::int64_t taskId, RefPtr<DMUninstallActivityProgress> activity) {
        std::lock_guard<std::mutex> hold(lock_);
        tasks_[taskId] = std::move(activity);
    }

    RefPtr<DMUninstallActivityProgress> find(std::int64_t taskId) const {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = tasks_.find(taskId);
        return it == tasks_.end() ? nullptr : it->second;
    }

    // Removes the task's entry, whatever activity it holds; null when there is none.
    RefPtr<DMUninstallActivityProgress> take(std::int64_t taskId) {
        RefPtr<DMUninstallActivityProgress> taken;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto it = tasks_.find(taskId);
            if (it == tasks_.end())
                return nullptr;
            taken = std::move(it->second);
            tasks_.erase(it);
        }
        gone_.notify_all();
        return taken;
    }

    // Removes the entry only while it is still this activity (a requested task id may have
    // been given to a newer uninstall since); true when it was removed here.
    bool takeIfSame(std::int64_t taskId, const RefPtr<DMUninstallActivityProgress>& activity) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto it = tasks_.find(taskId);
            if (it == tasks_.end() || it->second != activity)
                return false;
            tasks_.erase(it);
        }
        gone_.notify_all();
        return true;
    }

    // Waits until the entry no longer holds this activity or the time is up; true when it
    // went.
    bool waitUntilGone(std::int64_t taskId, const RefPtr<DMUninstallActivityProgress>& activity,
                       std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(lock_);
        return gone_.wait_for(hold, limit, [&] {
            auto it = tasks_.find(taskId);
            return it == tasks_.end() || it->second != activity;
        });
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> hold(lock_);
        return tasks_.size();
    }

  private:
    mutable std::mutex lock_;  // guards tasks_
    std::condition_variable gone_;
    std::map<std::int64_t, RefPtr<DMUninstallActivityProgress>> tasks_;
};

HelperToolJob::HelperToolJob(std::string program, bool started, std::string failure,
                             std::function<std::optional<int>()> waitForExit)
    : program_(std::move(program)),
      started_(started),
      failure_(std::move(failure)),
      waitForExit_(std::move(waitForExit)) {}

eJobResult HelperToolJob::run() {
    LoggingComponent* log = Logger::instance().getComponent(DeploymentManager::kLogComponent);
    if (!started_) {
        LogLine(log, kLogError) << "Could not start " << program_ << ": " << failure_;
        return kJobFailed;
    }
    const std::optional<int> code = waitForExit_ ? waitForExit_() : std::nullopt;
    {
        std::lock_guard<std::mutex> hold(lock_);
        exitCode_ = code;
    }
    if (code && *code == 0) {
        LogLine(log, kLogInfo) << program_ << " finished";
        return kJobDone;
    }
    LogLine(log, kLogError) << program_ << " failed: "
                            << (code ? "exit code " + std::to_string(*code)
                                     : std::string("it did not exit normally"));
    return kJobFailed;
}

std::optional<int> HelperToolJob::exitCode() const {
    std::lock_guard<std::mutex> hold(lock_);
    return exitCode_;
}

bool DMPlatformImplementation::removeDirectoryTree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

bool DMPlatformImplementation::removeFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::remove(path, ec) && !ec;
}

bool DMPlatformImplementation::pathExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

DeploymentManager& DeploymentManager::instance() {
    // Never destroyed: helper jobs and relay reports may still reach it during exit.
    static DeploymentManager* manager =
        new DeploymentManager(std::make_unique<LinuxDeploymentRunner>());
    return *manager;
}

DeploymentManager::DeploymentManager(std::unique_ptr<DMPlatformImplementation> runner)
    : runner_(std::move(runner)),
      log_(Logger::instance().getComponent(kLogComponent)),
      active_(std::make_shared<ActiveUninstalls>()) {}

DeploymentManager::~DeploymentManager() = default;

RefPtr<HelperToolJob> DeploymentManager::repairService() {
    if (!runner_)
        throw std::runtime_error(kErrNotSupported);
    return runner_->repair();
}

RefPtr<HelperToolJob> DeploymentManager::resetDatabase() {
    if (!runner_)
        throw std::runtime_error(kErrNotSupported);
    return runner_->resetDatabase();
}

void DeploymentManager::reserved() {
    if (!runner_)
        throw std::runtime_error(kErrNotSupported);
    runner_->reserved();
}

void DeploymentManager::setEventTarget(RefPtr<RemoteEventDispatcher> dispatcher,
                                       std::int64_t eventStreamRequestId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    dispatcher_ = std::move(dispatcher);
    eventStreamRequestId_ = eventStreamRequestId;
}

namespace {

// Gives an uninstall's events the shape of the service's task events: "taskId" and
// "eventStreamRequestId" at the top of the body, so the interface reads every task's progress
// the same way whether the service or this program runs it.
class TaskTaggingDispatcher : public RemoteEventDispatcher {
  public:
    TaskTaggingDispatcher(RefPtr<RemoteEventDispatcher> inner, std::int64_t taskId,
                          std::int64_t eventStreamRequestId)
        : inner_(std::move(inner)), taskId_(taskId), eventStreamRequestId_(eventStreamRequestId) {}

    Dispatch eventDispatcher() override {
        if (!inner_)
            return nullptr;
        return [this](const std::string& topic, const Serializable& payload) {
            json::Document doc(rapidjson::kObjectType);
            payload.serialize(doc, doc.GetAllocator());
            if (!doc.IsObject())
                doc.SetObject();
            json::set(doc, "taskId", taskId_, doc.GetAllocator());
            json::set(doc, "eventStreamRequestId", eventStreamRequestId_, doc.GetAllocator());
            inner_->dispatch(topic, BraxEventBody(doc));
        };
    }

  private:
    RefPtr<RemoteEventDispatcher> inner_;
    const std::int64_t taskId_;
    const std::int64_t eventStreamRequestId_;
};

}  // namespace

std::int64_t DeploymentManager::uninstall(const std::string& identifier, const std::string& version,
                                          std::int64_t requestedTaskId) {
    if (!runner_)
        throw std::runtime_error(kErrNotSupported);
    std::int64_t taskId = 0;
    RefPtr<RemoteEventDispatcher> dispatcher;
    std::int64_t streamId = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        --nextLocalTaskId_;
        taskId = requestedTaskId != 0 ? requestedTaskId : nextLocalTaskId_;
        dispatcher = dispatcher_;
        streamId = eventStreamRequestId_;
    }
    auto item = makeRef<UninstallWorkItem>(UninstallWorkItem{identifier, version});
    auto tagged =
        dispatcher ? makeRef<TaskTaggingDispatcher>(dispatcher, taskId, streamId) : nullptr;
    auto activity = makeRef<DMUninstallActivityProgress>(taskId, streamId, tagged, item);
    active_->add(taskId, activity);
    LogLine(log_, kLogInfo) << "Uninstall of " << identifier << " " << version << " as task "
                            << taskId;
    // Captures the active list, not the manager: the job may end after the manager is gone.
    auto onEnd = [active = active_, log = log_, taskId,
                  activity](const HelperRunEnd& end) -> eJobResult {
        if (end.failure.empty()) {
            // The helper reports its completion before it exits 0; the report travels through
            // the service, so it may still be on its way.
            if (active->waitUntilGone(taskId, activity, kCompletionGrace))
                return kJobDone;
            if (!active->takeIfSame(taskId, activity))
                return kJobDone;  // the report came in just now
            LogLine(log, kLogError) << "Task " << taskId << ": " << kErrNoReport;
            activity->notifyError(UninstallError(kErrNoReport));
            return kJobFailed;
        }
        if (active->takeIfSame(taskId, activity))
            activity->notifyError(UninstallError(end.failure));
        else  // its completion report already ended the task and was published
            LogLine(log, kLogWarning)
                << "Task " << taskId << " already reported its end; then " << end.failure;
        return kJobFailed;
    };
    runner_->uninstall(identifier, version, taskId, activity, std::move(onEnd));
    return taskId;
}

void DeploymentManager::helperProgress(const json::Value& body) {
    ExternalToolProgress report;
    if (!report.deserialize(body))
        return;
    RefPtr<DMUninstallActivityProgress> activity = active_->find(report.taskId);
    if (!activity)
        throw std::runtime_error(kErrNoProgress);
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> hold(activity->lock());
        if (report.progress != activity->workItemIdx() ||
            report.total != activity->numWorkItems()) {
            activity->setWorkItemIdx(report.progress);
            activity->setNumWorkItems(report.total);
            // A report without items would divide by zero: it shows no progress instead.
            activity->setProgressValue(report.total > 0 ? static_cast<float>(report.progress + 1) /
                                                              static_cast<float>(report.total)
                                                        : 0.0f);
            changed = true;
        }
    }
    if (changed)
        activity->notifyProgress();
}

bool DeploymentManager::helperCompletion(const json::Value& body) {
    ExternalToolCompletion report;
    if (!report.deserialize(body))
        return false;
    RefPtr<DMUninstallActivityProgress> activity = active_->take(report.taskId);
    if (!activity)
        throw std::runtime_error(kErrNoProgress);
    if (report.hasAborted || report.hasFailed) {
        activity->notifyError(UninstallError(report.errorDescription));
    } else {
        activity->setStage(DMUninstallActivityProgress::kStageFinished);
        activity->notifyCompleted();
    }
    return true;
}

void DeploymentManager::externalToolProgress(const json::Value& body) {
    try {
        helperProgress(body);
    } catch (const std::exception& e) {
        log_->error(std::string("Helper progress report not used: ") + e.what());
    }
}

void DeploymentManager::externalToolCompletion(const json::Value& body) {
    try {
        if (!helperCompletion(body))
            log_->warning("Unreadable helper completion report ignored");
    } catch (const std::exception& e) {
        log_->error(std::string("Helper completion report not used: ") + e.what());
    }
}

RefPtr<DMUninstallActivityProgress> DeploymentManager::activeUninstall(std::int64_t taskId) const {
    return active_->find(taskId);
}

std::size_t DeploymentManager::activeCount() const {
    return active_->size();
}

}  // namespace CV
