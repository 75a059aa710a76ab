// LinuxDeploymentRunner: the deployment manager's platform runner on Linux. It starts the
// helper programs installed beside the manager ("cva-uninstaller-helper", "cvdeploy")
// elevated through the platform layer, with argv elements (never a command line), waits for
// them on a job of "pool.dflt" and reports launch failures and bad exits to the activity.
// Owned by the deployment manager; its operations may be called from any thread.
#pragma once

#include <filesystem>

#include "deployment/deployment_manager.h"

namespace CV {

class LinuxDeploymentRunner : public DMPlatformImplementation {
  public:
    static constexpr const char* kUninstallerName = "cva-uninstaller-helper";
    static constexpr const char* kDeployerName = "cvdeploy";
    static constexpr const char* kRepairArgument = "repair=com.corvane.service";
    static constexpr const char* kReasonNotFound = "uninstall tool not found";
    static constexpr const char* kReasonAccessDenied = "access denied";
    static constexpr const char* kReasonBadFormat = "bad format";
    static constexpr const char* kReasonBadExit = "bad exit: ";

    // Helpers are looked up in helperDir; by default the running program's folder.
    explicit LinuxDeploymentRunner(std::filesystem::path helperDir = {});

    RefPtr<JobBase> uninstall(const std::string& identifier, const std::string& version,
                              std::int64_t taskId,
                              const RefPtr<DMUninstallActivityProgress>& activity) override;
    RefPtr<JobBase> repair() override;

    // The reason shown for an errno-style launch failure ("" for other codes).
    static std::string launchFailureReason(int error);

  private:
    std::filesystem::path helperDir_;
};

}  // namespace CV
