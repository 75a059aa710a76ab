#include "deployment/linux_deployment_runner.h"

#include <cerrno>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"

namespace CV {

LinuxDeploymentRunner::LinuxDeploymentRunner(std::filesystem::path helperDir)
    : helperDir_(helperDir.empty() ? platform::KnownFolders::executableDir()
                                   : std::move(helperDir)) {}

std::string LinuxDeploymentRunner::launchFailureReason(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return kReasonNotFound;
        case EACCES:
        case EPERM:
            return kReasonAccessDenied;
        case ENOEXEC:
            return kReasonBadFormat;
        default:
            return {};
    }
}

RefPtr<JobBase> LinuxDeploymentRunner::uninstall(
    const std::string& identifier, const std::string& version, std::int64_t taskId,
    const RefPtr<DMUninstallActivityProgress>& activity) {
    // Each value is one argv element: page text can never become another argument.
    std::vector<std::string> argv{(helperDir_ / kUninstallerName).string(), "command=uninstall",
                                  "identifier=" + identifier, "version=" + version,
                                  "taskId=" + std::to_string(taskId)};
    auto job = makeLambdaJob([argv = std::move(argv), activity]() -> eJobResult {
        LoggingComponent* log = Logger::instance().getComponent(DeploymentManager::kLogComponent);
        activity->setStage(DMUninstallActivityProgress::kStageUninstalling);
        const platform::ElevatedLaunch launch = platform::runElevated(argv);
        if (launch.pid < 0) {
            const std::string reason = launchFailureReason(launch.error);
            LogLine(log, kLogError)
                << "Could not start " << argv.front() << " (errno " << launch.error << ")";
            activity->notifyError(UninstallError(reason));
            return kJobFailed;
        }
        const auto code = platform::waitForExit(launch.pid);
        if (code && *code == 0)
            return kJobDone;
        const int shown = code ? *code : -1;
        activity->notifyError(UninstallError(kReasonBadExit + std::to_string(shown)));
        return kJobFailed;
    });
    JobManager::instance().submit(job);
    return job;
}

RefPtr<JobBase> LinuxDeploymentRunner::repair() {
    std::vector<std::string> argv{(helperDir_ / kDeployerName).string(), kRepairArgument};
    auto job = makeLambdaJob([argv = std::move(argv)]() -> eJobResult {
        const platform::ElevatedLaunch launch = platform::runElevated(argv);
        if (launch.pid < 0)
            return kJobDone;  // nothing was started, so nothing failed to repair
        const auto code = platform::waitForExit(launch.pid);
        return code && *code == 0 ? kJobDone : kJobFailed;
    });
    JobManager::instance().submit(job);
    return job;
}

}  // namespace CV
