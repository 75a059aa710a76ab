/*
 * Starts the uninstall, service-repair and database-reset helper programs and hands back a
 * submitted job for each. plan() builds the argv (program path first, then the arguments) and
 * picks the privilege from helperPrivilege() with a fresh probe_() result. uninstall() does the
 * launch, the wait and the onEnd report inside a lambda job. startServiceTool() launches at once
 * on the caller's thread and gives the job only the wait for that pid. Both submit their job to
 * JobManager before returning it.
 */
#include "deployment/linux_deployment_runner.h"

#include <cerrno>
#include <system_error>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"

namespace CV {
namespace {

// Any privilege other than kCurrentUser is logged as "elevated".
const char* privilegeText(platform::Privilege privilege) {
    return privilege == platform::Privilege::kCurrentUser ? "as the user" : "elevated";
}

}  // namespace

// platform::launchCommand decides whether an elevation tool is put in front of argv for this
// privilege.
std::vector<std::string> LinuxDeploymentRunner::HelperLaunchPlan::command() const {
    return platform::launchCommand(argv, privilege);
}

// An empty helperDir falls back to the running program's folder, and an empty probe falls back to
// ServiceInstallation::probe, so probe_ can always be called.
LinuxDeploymentRunner::LinuxDeploymentRunner(std::filesystem::path helperDir,
                                             InstallationProbe probe)
    : helperDir_(helperDir.empty() ? platform::KnownFolders::executableDir()
                                   : std::move(helperDir)),
      probe_(probe ? std::move(probe) : InstallationProbe(&ServiceInstallation::probe)) {}

// Only a few errno values get their own reason: ENOENT or ENOTDIR gives kReasonNotFound, and
// EACCES or EPERM gives kReasonAccessDenied. Any other code returns "", and uninstall() then uses
// the generic_category message instead.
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

// kDatabaseReset leaves the switch and reaches the final return, like any value not listed in it.
std::filesystem::path LinuxDeploymentRunner::programPath(HelperTool tool) const {
    switch (tool) {
        case HelperTool::kUninstaller:
            return helperDir_ / kUninstallerName;
        case HelperTool::kServiceRepair:
            return helperDir_ / kDeployerName;
        case HelperTool::kDatabaseReset:
            break;
    }
    return helperDir_ / kDatabaseToolName;
}

// Uninstalling with arguments {"command=uninstall", ...} gives argv
// {helperDir_/"cva-uninstaller-helper", "command=uninstall", ...}. The installation is probed on
// every call, so the privilege reflects the machine at planning time.
LinuxDeploymentRunner::HelperLaunchPlan LinuxDeploymentRunner::plan(
    HelperTool tool, std::vector<std::string> arguments) const {
    HelperLaunchPlan p;
    p.argv.reserve(arguments.size() + 1);
    p.argv.push_back(programPath(tool).string());
    for (auto& a : arguments)
        p.argv.push_back(std::move(a));
    p.privilege = helperPrivilege(tool, probe_());
    return p;
}

RefPtr<JobBase> LinuxDeploymentRunner::uninstall(
    const std::string& identifier, const std::string& version, std::int64_t taskId,
    const RefPtr<DMUninstallActivityProgress>& activity, UninstallEndHandler onEnd) {
    // Each value is one argv element: page text can never become another argument.
    std::vector<std::string> arguments{"command=uninstall", "identifier=" + identifier,
                                       "version=" + version, "taskId=" + std::to_string(taskId)};
    // Decided now, on the caller's thread: the job must not need this runner.
    HelperLaunchPlan launchPlan = plan(HelperTool::kUninstaller, std::move(arguments));
    // The lambda captures the plan, activity and onEnd by value and never captures this, so it can
    // run after the runner is gone.
    auto job = makeLambdaJob([launchPlan = std::move(launchPlan), activity,
                              onEnd = std::move(onEnd)]() -> eJobResult {
        LoggingComponent* log = Logger::instance().getComponent(DeploymentManager::kLogComponent);
        // The stage is set before the launch, so the activity shows uninstalling even when the
        // start fails.
        activity->setStage(DMUninstallActivityProgress::kStageUninstalling);
        HelperRunEnd end;
        LogLine(log, kLogInfo) << "Starting " << launchPlan.argv.front() << " "
                               << privilegeText(launchPlan.privilege);
        const platform::ElevatedLaunch launch =
            platform::runProgram(launchPlan.argv, launchPlan.privilege);
        // A negative pid means the program never started, so end.started stays false.
        if (launch.pid < 0) {
            LogLine(log, kLogError) << "Could not start " << launchPlan.argv.front() << " (errno "
                                    << launch.error << ")";
            end.failure = launchFailureReason(launch.error);
            if (end.failure.empty())
                end.failure = std::generic_category().message(launch.error);
            // The job's result is whatever onEnd returns; onEnd is called exactly once on each
            // path.
            return onEnd(end);
        }
        end.started = true;
        const auto code = platform::waitForExit(launch.pid);
        // An exit code of 3 gives "bad exit: 3". If waitForExit yields no code, the failure reads
        // "bad exit: -1". Exit 0 leaves failure empty.
        if (!code || *code != 0) {
            end.failure = kReasonBadExit + std::to_string(code ? *code : -1);
            LogLine(log, kLogError) << launchPlan.argv.front() << ": " << end.failure;
        }
        return onEnd(end);
    });
    JobManager::instance().submit(job);
    return job;
}

RefPtr<HelperToolJob> LinuxDeploymentRunner::startServiceTool(HelperTool tool,
                                                              std::vector<std::string> arguments) {
    // Unlike uninstall(), the launch happens here on the caller's thread; only the wait runs in
    // the job.
    LoggingComponent* log = Logger::instance().getComponent(DeploymentManager::kLogComponent);
    const HelperLaunchPlan p = plan(tool, std::move(arguments));
    LogLine(log, kLogInfo) << "Starting " << p.argv.front() << " " << privilegeText(p.privilege);
    const platform::ElevatedLaunch launch = platform::runProgram(p.argv, p.privilege);
    std::string failure;
    // The failure text is the generic_category message followed by " (errno N)". It stays empty
    // when the start succeeded.
    if (launch.pid < 0)
        failure = std::generic_category().message(launch.error) + " (errno " +
                  std::to_string(launch.error) + ")";
    const int pid = launch.pid;
    // The waiter captures only the pid, so the job never touches this runner.
    auto job = makeRef<HelperToolJob>(p.argv.front(), pid >= 0, std::move(failure),
                                      [pid] { return platform::waitForExit(pid); });
    JobManager::instance().submit(job);
    return job;
}

RefPtr<HelperToolJob> LinuxDeploymentRunner::repair() {
    return startServiceTool(HelperTool::kServiceRepair, {kRepairArgument});
}

RefPtr<HelperToolJob> LinuxDeploymentRunner::resetDatabase() {
    // The three words go to the database tool as separate argv elements.
    return startServiceTool(HelperTool::kDatabaseReset, {"service", "repair", "--force"});
}

}  // namespace CV
