// CV::SupportPackageUploader: builds the support package a user sends when reporting a
// problem, one ZIP file (deflate) in the desktop folder named
// "TolvaErrorReport_<year>_<mm>_<dd>_<hh>_<mi>.zip" (local time) holding:
//   ProductInfo.json   the product, its version and this build's revision and build time
//   logs/...           the collected logs (collectLogs), one subfolder per source
//   tolva_support/     overview.json and system-report.txt (the machine description)
//
// What is collected, in order: the manager's current log file; the ".log" and ".dmp" files
// of the known log folders (the system-wide Tolva folder, the maker's earlier tools, the
// manager's own log folder, the service's log folder, the former brand's folder); the
// service's product database; the host extension's logs in the temporary folder. Missing
// folders and files are skipped. Preference, account and key files never go in: only regular
// files named as logs or dumps are taken (no links), and names that mark settings, accounts,
// tokens or keys are refused even then.
//
// One object per request; build() runs on a worker thread (the action pool) and may take as
// long as the system report's programs need. The working folder is removed afterwards.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace CV {

class LoggingComponent;

class SupportPackageUploader {
  public:
    static constexpr const char* kTitle = "Support Package from CVA";
    static constexpr const char* kLogComponent = "ErrorReporter";
    static constexpr const char* kPackagePrefix = "TolvaErrorReport";
    static constexpr const char* kProductInfoFile = "ProductInfo.json";
    static constexpr const char* kSupportFolder = "tolva_support";
    static constexpr const char* kOverviewFile = "overview.json";
    static constexpr const char* kSystemReportFile = "system-report.txt";
    static constexpr const char* kLogsFolder = "logs";
    // The maker's extension in host applications writes its logs to the temporary folder
    // under names holding this identifier.
    static constexpr const char* kHostExtensionId = "com.tolva.hostlink";
    static constexpr const char* kCollectLogsEvent = "net.tolva.app-manager.apprequest.collectlogs";
    static constexpr const char* kCollectLogsWord = "collectlogs";

    // A folder whose log and dump files are collected, and its subfolder in the package.
    struct LogFolder {
        std::filesystem::path folder;
        std::string label;
    };
    // Where the collection looks.
    struct Sources {
        std::filesystem::path currentLog;
        std::vector<LogFolder> logFolders;
        std::vector<std::filesystem::path> serviceDatabases;
        std::filesystem::path tempFolder;
        std::filesystem::path desktop;
        // This machine's folders; appLogFolder is the manager's log folder.
        static Sources resolve(const std::filesystem::path& appLogFolder);
    };
    // Submits a usage event (name, action word).
    using EventSink = std::function<void(const std::string&, const std::string&)>;

    SupportPackageUploader(Sources sources, EventSink events);

    // What the user wrote; it goes into overview.json.
    void setReport(std::string message, std::string description, std::string email);

    // Creates folder and copies the collected files into it; true when the folder exists
    // afterwards.
    bool collectLogs(const std::filesystem::path& folder);
    // Builds the package; returns its path. Throws std::runtime_error with the reason.
    std::filesystem::path build();

    // "TolvaErrorReport_2024_02_03_09_05.zip" for 09:05 on 3 February 2024.
    static std::string packageName(const std::tm& local);
    // Whether a file of that name in a log folder belongs in the package.
    static bool isCollectedLogName(const std::string& fileName);

  private:
    std::string productInfoJson() const;

    Sources sources_;
    EventSink events_;
    std::string message_, description_, email_;
    LoggingComponent* log_;
};

}  // namespace CV
