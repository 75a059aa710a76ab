/*
 * Lists the running processes that match the host-detection configuration and answers them as
 * JSON. handleGet loads the configuration on first use under the lock and keeps it; the process
 * snapshot, the matching and the reply run in a job on the default pool. match walks the
 * configured applications in order and, for each one, the processes in ascending pid order, so the
 * list is grouped by application; one process can appear under several applications. Rows of the
 * manager's own programs and the manager's own process are skipped.
 */
#include "resources/running_applications_resource.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "foundation/job_manager.h"
#include "foundation/json.h"
#include "foundation/logger.h"

namespace CV {

namespace {

// The configuration rows of our own programs: the manager, its helper programs and the
// background service.
const char* const kOwnIdentifiers[] = {"corvane.service.brax", "tolva.app-manager",
                                       "tolva.app-manager.helpers"};

// The system keeps at most this many characters of a process's short name.
constexpr std::size_t kShortNameLength = 15;

bool matches(const HostApplicationPropertiesLinux& row, const platform::ProcessEntry& p) {
    // An empty process name or an empty process part means that test is not made, so a row with
    // both empty matches every process.
    if (!row.processName.empty()) {
        const bool byName = p.programName == row.processName;
        // A process whose program cannot be read is known by its short name alone.
        const bool byShortName =
            p.programPath.empty() && p.shortName == row.processName.substr(0, kShortNameLength);
        // For a 17-character row name such as "abcdefghijklmnopq", only "abcdefghijklmno" is
        // compared with the short name, and only when the program path is empty.
        if (!byName && !byShortName)
            return false;
    }
    // The part is a substring test on the program path, so a process without a readable path fails
    // any non-empty part.
    if (!row.processPart.empty() && p.programPath.find(row.processPart) == std::string::npos)
        return false;
    return true;
}

void writeBody(const ServerRequest& request, int status, const std::string& contentType,
               const std::string& body) {
    const auto& writer = request.writer();
    if (!writer)
        return;
    writer->setStatus(status);
    writer->setContentType(contentType);
    writer->write(body);
}

// Reasons go out with the failure status as {"reason": ...}.
void writeReason(const ServerRequest& request, const std::string& reason) {
    json::Document doc(rapidjson::kObjectType);
    json::set(doc, "reason", reason, doc.GetAllocator());
    writeBody(request, kStatusFailure, "application/json", json::write(doc));
}

}  // namespace

RunningApplicationsResource::RunningApplicationsResource(JobManager& jobs, ConfigLoader loadConfig,
                                                         ProcessLister listProcesses)
    : jobs_(jobs), loadConfig_(std::move(loadConfig)), listProcesses_(std::move(listProcesses)) {}

RunningApplicationsResource::~RunningApplicationsResource() = default;

bool RunningApplicationsResource::isOwnProgram(const std::string& applicationIdentifier) {
    return std::any_of(std::begin(kOwnIdentifiers), std::end(kOwnIdentifiers),
                       [&](const char* id) { return applicationIdentifier == id; });
}

std::vector<RunningApplicationsResource::RunningApplication> RunningApplicationsResource::match(
    const HostDetectionConfig& config, const std::vector<platform::ProcessEntry>& processes,
    int ownPid) {
    // Pointers are sorted rather than the entries, so the caller's list keeps its order.
    std::vector<const platform::ProcessEntry*> byPid;
    for (const auto& p : processes)
        byPid.push_back(&p);
    std::sort(byPid.begin(), byPid.end(),
              [](const auto* a, const auto* b) { return a->pid < b->pid; });
    std::vector<RunningApplication> out;
    for (const auto& app : config.applications) {
        // Rows without Linux properties and rows of the manager's own programs are skipped.
        if (!app.linux_ || isOwnProgram(app.applicationIdentifier))
            continue;
        for (const auto* p : byPid) {
            // The manager's own process is left out even when a row would match it.
            if (p->pid == ownPid || !matches(*app.linux_, *p))
                continue;
            RunningApplication r;
            r.name = p->programName;
            r.path = p->programPath;
            r.pid = p->pid;
            r.identifier = app.applicationIdentifier;
            r.displayName = app.displayName;
            out.push_back(std::move(r));
        }
    }
    return out;
}

HandlerStatus RunningApplicationsResource::handleGet(const RefPtr<ServerRequest>& request) {
    LoggingComponent* log = Logger::instance().getComponent(kLogComponent);
    std::shared_ptr<const HostDetectionConfig> config;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Loaded once and kept; a failed load is not remembered, so the next request tries again.
        // The load runs under the lock, so concurrent first requests wait for it.
        if (!config_) {
            try {
                config_ = std::make_shared<const HostDetectionConfig>(loadConfig_());
            } catch (const std::exception& e) {
                LogLine(log, kLogError) << "Host detection config not loaded: " << e.what();
                // A failed load answers 400 at once with a text body, and no job is queued.
                writeBody(*request, kStatusBadRequest, "text/plain", kConfigFailedBody);
                return kStatusBadRequest;
            }
        }
        config = config_;
    }
    // The job holds the request, so the answer leaves only when the job ends; it takes copies of
    // the lister and the configuration pointer.
    auto job = [request, config, lister = listProcesses_, log] {
        if (!config) {
            writeReason(*request, kReasonNoConfig);
            return;
        }
        std::optional<std::vector<platform::ProcessEntry>> processes;
        // A lister that throws is logged and treated like one that returns nothing: both answer
        // with the no-processes reason.
        try {
            processes = lister();
        } catch (const std::exception& e) {
            LogLine(log, kLogWarning) << "Process snapshot failed: " << e.what();
        }
        if (!processes) {
            writeReason(*request, kReasonNoProcesses);
            return;
        }
        json::Document doc(rapidjson::kObjectType);
        auto& a = doc.GetAllocator();
        json::Value list(rapidjson::kArrayType);
        // This program's own process id is passed so that it is excluded from the matches.
        for (const auto& r : match(*config, *processes, static_cast<int>(::getpid()))) {
            json::Value item(rapidjson::kObjectType);
            json::set(item, "name", r.name, a);
            json::set(item, "path", r.path, a);
            json::set(item, "pid", r.pid, a);
            json::set(item, "identifier", r.identifier, a);
            json::set(item, "displayName", r.displayName, a);
            list.PushBack(item, a);
        }
        json::set(doc, "runningApplications", std::move(list), a);
        writeBody(*request, 200, "application/json", json::write(doc));
        // The reply leaves when this job lets the request go.
    };
    if (!jobs_.submit(std::move(job), kDefaultPoolName))
        return kStatusFailure;  // the program is stopping
    return kStatusHandled;
}

}  // namespace CV
