// CV::RunningApplicationsResource: the "runningapplications" resource of the interface, the
// host applications running now (so the page can ask the user to close them before an
// install):
//
//   GET /runningapplications
//     200 {"runningApplications": [{"name", "path", "pid", "identifier", "displayName"}]}
//     500 {"reason": text} when the processes or the configuration are missing
//     400 "..." when the host detection configuration cannot be loaded
//
// The host detection configuration (CV::HostDetectionConfig) is loaded on the first request
// (again on the next one if that failed); the snapshot of the running processes and the
// matching run in a job on "pool.dflt", and the reply leaves when that job lets the request
// go. A process belongs to a configured host when its Linux row matches: "processName" is
// the program's file name, "processPart" a part of its path (both, when both are given). The
// rows that describe this manager, its helpers and its background service are skipped, and
// so is this process.
//
// Ownership: shared by the view's API root and the controller; the job manager must outlive
// the jobs. Threads: routing on any thread (the configuration under its own lock); the
// snapshot on the default pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deployment/host_detection_config.h"
#include "platform/process_snapshot.h"
#include "resources/server_resource_handler.h"

namespace CV {

class JobManager;

class RunningApplicationsResource : public ServerResourceHandlerBase {
  public:
    static constexpr const char* kName = "runningapplications";
    static constexpr const char* kLogComponent = "RunningApplications";
    static constexpr const char* kReasonNoConfig = "host detection config is not set";
    static constexpr const char* kReasonNoProcesses = "could not loaded processes";
    static constexpr const char* kConfigFailedBody = "...";

    // Loads the configuration; throws when it cannot.
    using ConfigLoader = std::function<HostDetectionConfig()>;
    // The running processes; nothing when they cannot be read.
    using ProcessLister = std::function<std::optional<std::vector<platform::ProcessEntry>>()>;

    struct RunningApplication {
        std::string name;  // the program's file name
        std::string path;  // the program's path
        int pid = 0;
        std::string identifier;  // the host application's
        std::string displayName;
    };

    explicit RunningApplicationsResource(
        JobManager& jobs, ConfigLoader loadConfig = &HostDetectionConfig::load,
        ProcessLister listProcesses = &platform::snapshotProcesses);
    ~RunningApplicationsResource() override;

    HandlerStatus handleGet(const RefPtr<ServerRequest>& request) override;
    std::string name() const override { return kName; }

    // The processes of the configured hosts (in configuration order, then by process id),
    // leaving out our own programs' rows and the process with id ownPid.
    static std::vector<RunningApplication> match(
        const HostDetectionConfig& config, const std::vector<platform::ProcessEntry>& processes,
        int ownPid);
    // Whether the configuration row describes this manager, its helpers or its service.
    static bool isOwnProgram(const std::string& applicationIdentifier);

  private:
    JobManager& jobs_;
    ConfigLoader loadConfig_;
    ProcessLister listProcesses_;
    std::mutex lock_;  // guards config_
    std::shared_ptr<const HostDetectionConfig> config_;
};

}  // namespace CV
