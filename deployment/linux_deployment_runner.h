// LinuxDeploymentRunner: the deployment manager's platform runner on Linux. It starts the
// helper programs installed beside the manager ("cva-uninstaller-helper", "cvdeploy", "tl1")
// with argv elements (never a command line), as the user or elevated by the rule of
// deployment/helper_launch.h, waits for them on jobs of "pool.dflt" and reports launch
// failures and exits.
// Owned by the deployment manager; its operations may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "deployment/deployment_manager.h"
#include "deployment/helper_launch.h"

namespace CV {

class LinuxDeploymentRunner : public DMPlatformImplementation {
  public:
    static constexpr const char* kUninstallerName = "cva-uninstaller-helper";
    static constexpr const char* kDeployerName = "cvdeploy";
    static constexpr const char* kRepairArgument = "repair=com.corvane.service";
    static constexpr const char* kDatabaseToolName = "tl1";
    static constexpr const char* kReasonNotFound = "uninstall tool not found";
    static constexpr const char* kReasonAccessDenied = "access denied";
    static constexpr const char* kReasonBadFormat = "bad format";
    static constexpr const char* kReasonBadExit = "bad exit: ";

    // How a helper is started: its argv and the rights it runs with.
    struct HelperLaunchPlan {
        std::vector<std::string> argv;  // the helper's own argv, program path first
        platform::Privilege privilege = platform::Privilege::kAdministrator;
        // What is actually started: argv, or the elevation tool followed by argv.
        std::vector<std::string> command() const;
    };

    // Reads the service installation when a helper is about to start.
    using InstallationProbe = std::function<ServiceInstallation()>;

    // Helpers are looked up in helperDir; by default the running program's folder. The
    // installation is read through probe; by default ServiceInstallation::probe.
    explicit LinuxDeploymentRunner(std::filesystem::path helperDir = {},
                                   InstallationProbe probe = {});

    RefPtr<JobBase> uninstall(const std::string& identifier, const std::string& version,
                              std::int64_t taskId,
                              const RefPtr<DMUninstallActivityProgress>& activity,
                              UninstallEndHandler onEnd) override;
    RefPtr<HelperToolJob> repair() override;
    RefPtr<HelperToolJob> resetDatabase() override;

    // The plan for a tool with its arguments (argv without the program) on this machine now.
    HelperLaunchPlan plan(HelperTool tool, std::vector<std::string> arguments) const;
    // The helper's path for a tool.
    std::filesystem::path programPath(HelperTool tool) const;

    // The reason shown for an errno-style launch failure of the uninstaller ("" for other
    // codes).
    static std::string launchFailureReason(int error);

  private:
    // Starts a tool that acts on the service and makes (and submits) the job waiting for it.
    RefPtr<HelperToolJob> startServiceTool(HelperTool tool, std::vector<std::string> arguments);

    std::filesystem::path helperDir_;
    InstallationProbe probe_;
};

}  // namespace CV
