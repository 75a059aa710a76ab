#include "deployment/deployment_manager.h"

#include <stdexcept>
#include <system_error>

#include "deployment/linux_deployment_runner.h"
#include "foundation/logger.h"
#include "servicelink/activity_external_tool.h"

namespace CV {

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
    : runner_(std::move(runner)), log_(Logger::instance().getComponent(kLogComponent)) {}

DeploymentManager::~DeploymentManager() = default;

RefPtr<JobBase> DeploymentManager::repairService() {
    if (!runner_)
        throw std::runtime_error(kErrNotSupported);
    return runner_->repair();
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
    auto activity = makeRef<DMUninstallActivityProgress>(taskId, streamId, dispatcher, item);
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        active_[taskId] = activity;
    }
    LogLine(log_, kLogInfo) << "Uninstall of " << identifier << " " << version << " as task "
                            << taskId;
    runner_->uninstall(identifier, version, taskId, activity);
    return taskId;
}

void DeploymentManager::helperProgress(const json::Value& body) {
    ExternalToolProgress report;
    if (!report.deserialize(body))
        return;
    RefPtr<DMUninstallActivityProgress> activity;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        auto it = active_.find(report.taskId);
        if (it == active_.end())
            throw std::runtime_error(kErrNoProgress);
        activity = it->second;
    }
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
    RefPtr<DMUninstallActivityProgress> activity;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        auto it = active_.find(report.taskId);
        if (it == active_.end())
            throw std::runtime_error(kErrNoProgress);
        activity = it->second;
        active_.erase(it);
    }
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
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto it = active_.find(taskId);
    return it == active_.end() ? nullptr : it->second;
}

std::size_t DeploymentManager::activeCount() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return active_.size();
}

}  // namespace CV
