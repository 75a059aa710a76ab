/*
 * Runs one install task: it downloads the payload into a private staging folder, checks its MD5
 * against the manifest, unpacks it, writes a marker, flushes everything to disk, renames the
 * result into the products folder and records it in the database. An update can also remove the
 * other installed versions. Progress moves through advance(), which never lets the stage or
 * progress go back and limits how often events go out. The outcome is reported once, by
 * notifyCompleted, abort() or fail(). TaskEventPublisher turns these notifications into hub events
 * for the peer that started the task.
 */
#include "service/deploy_task.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "foundation/logger.h"
#include "service/durable_file.h"
#include "service/event_stream_hub.h"
#include "service/payload_fetch.h"
#include "service/session_store.h"

namespace tolva::service {

namespace fs = std::filesystem;

namespace {

// Shares of the whole task: download up to 0.8, verify up to 0.85, install up to 1.
constexpr float kDownloadShare = 0.8F;
// Progress when verifying ends and installing begins; installing then moves from 0.85 to 1,
// passing 0.95 once unpacking is done.
constexpr float kVerifyDone = 0.85F;
// Smallest rise in progress that earns an event unless it is forced, so a task sends roughly a
// hundred progress events at most, plus the forced ones.
constexpr float kPublishStep = 0.01F;

// The component is looked up on the first call only; a function-local static is initialised once,
// even with several threads.
CV::LoggingComponent* log() {
    static CV::LoggingComponent* c = CV::Logger::instance().getComponent("Deploy");
    return c;
}

// The cast to unsigned char keeps std::tolower away from negative values. It lower-cases the
// manifest's hash before that hash is compared with md5OfFile's text.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

TaskEventPublisher::TaskEventPublisher(EventStreamHub& hub, std::int64_t taskId,
                                       std::int64_t eventStreamRequestId,
                                       std::optional<EventStreamHub::Peer> origin)
    : hub_(hub),
      taskId_(taskId),
      eventStreamRequestId_(eventStreamRequestId),
      origin_(std::move(origin)) {}

// The closure captures this, so the publisher must outlive every dispatch made through it. The
// payload is serialised first, and the two task ids are then set on the same object.
CV::RemoteEventDispatcher::Dispatch TaskEventPublisher::eventDispatcher() {
    return [this](const std::string& topic, const CV::Serializable& payload) {
        CV::json::Document doc(rapidjson::kObjectType);
        payload.serialize(doc, doc.GetAllocator());
        CV::json::set(doc, "taskId", static_cast<std::int64_t>(taskId_), doc.GetAllocator());
        CV::json::set(doc, "eventStreamRequestId", static_cast<std::int64_t>(eventStreamRequestId_),
                      doc.GetAllocator());
        // A task with no origin peer publishes nothing; events go only to that peer's task
        // audience.
        if (origin_)
            hub_.publish(topic, CV::json::write(doc), EventStreamHub::Audience::task(*origin_));
    };
}

// The base class is built before the members, so request.eventStreamRequestId is read before
// request is moved into request_.
DeployTask::DeployTask(std::int64_t taskId, DeployRequest request, const CatalogueRelease& release,
                       Environment environment, RefPtr<CV::RemoteEventDispatcher> publisher)
    : CVATaskActivityProgress(taskId, request.eventStreamRequestId, std::move(publisher)),
      request_(std::move(request)),
      release_(release),
      env_(std::move(environment)) {}

float DeployTask::progress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return progress_;
}

int DeployTask::currentStageIdx() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stage_;
}

// An index that is not a known stage gives an empty name.
std::string DeployTask::stageName(int index) const {
    switch (index) {
        case kDownload:
            return "download";
        case kVerify:
            return "verify";
        case kInstall:
            return "install";
        default:
            return "";
    }
}

// Every event of the task carries the identifier, the manifest's version and the deployment type.
bool DeployTask::fillContext(CV::json::Value& context, CV::json::Allocator& alloc) const {
    CV::json::set(context, "packageIdentifier", request_.identifier, alloc);
    CV::json::set(context, "version", release_.manifest.version().toString(), alloc);
    CV::json::set(context, "deploymentType", request_.deploymentType, alloc);
    return true;
}

void DeployTask::advance(int stage, float progress, bool force) {
    bool publish = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stage_ = std::max(stage_, stage);
        progress_ = std::clamp(std::max(progress_, progress), 0.0F, 1.0F);
        if (force || progress_ - published_ >= kPublishStep) {
            published_ = progress_;
            publish = true;
        }
    }
    if (publish)
        notifyProgress();
}

void DeployTask::fail(const std::string& type, const std::string& reason) {
    CV::LogLine(log(), CV::kLogError) << "Task " << taskId() << " (" << request_.identifier
                                      << ") failed: " << type << ": " << reason;
    CV::json::Document context(rapidjson::kObjectType);
    CV::json::set(context, "reason", reason, context.GetAllocator());
    CV::json::set(context, "packageIdentifier", request_.identifier, context.GetAllocator());
    notifyError(CV::BraxActivityError(kErrorDomain, type, context));
}

void DeployTask::abort() {
    CV::LogLine(log(), CV::kLogInfo) << "Task " << taskId() << " cancelled";
    CV::json::Document context(rapidjson::kObjectType);
    CV::json::set(context, "reason", "cancelled", context.GetAllocator());
    notifyAborted(context);
}

// The staging name joins the task id with random hex, so two tasks never share a folder. end
// starts as kFailed, so a path that sets only failType still reports a failure.
void DeployTask::run() {
    const fs::path stagingRoot = env_.productsDir / kStagingFolder;
    const fs::path staging =
        stagingRoot / (std::to_string(taskId()) + "-" + SessionStore::randomHex(6));
    std::error_code ec;
    enum class eEnd { kCompleted, kFailed, kAborted } end = eEnd::kFailed;
    std::string failType, failReason;
    try {
        fs::create_directories(staging / "content");
        advance(kDownload, 0, true);
        const fs::path archive = staging / "payload";
        const std::uint64_t expected = release_.manifest.payload().filesize;
        const auto fetched =
            downloadFile(release_.payloadUrl, archive, env_.downloadRate, cancel_,
                         [this, expected](std::uint64_t received, std::uint64_t total) {
                             // Uses the total from the download when it is known, and otherwise
                             // the manifest's filesize; if both are zero, no download progress is
                             // sent. Example: 50 of 100 bytes gives 0.8 × 0.5 = 0.4.
                             const std::uint64_t whole = total > 0 ? total : expected;
                             if (whole > 0) {
                                 advance(kDownload, kDownloadShare * static_cast<float>(received) /
                                                        static_cast<float>(whole));
                             }
                             return true;
                         });
        // Cancellation is checked before success, so a download stopped by cancel_ is reported as
        // aborted rather than as failed.
        if (fetched.cancelled || cancel_.load()) {
            end = eEnd::kAborted;
        } else if (!fetched.ok) {
            failType = "downloadFailed";
            failReason = fetched.error;
        } else {
            advance(kVerify, kDownloadShare, true);
            const std::string want = lower(release_.manifest.payload().md5hash);
            const std::string have = md5OfFile(archive);
            // A payload with no checksum in the manifest is never unpacked.
            if (want.empty()) {
                failType = "missingChecksum";
                failReason = "the manifest gives no MD5 for the payload";
            } else if (have != want) {
                failType = "checksumMismatch";
                failReason = "payload MD5 " + have + " does not match " + want;
            } else if (cancel_.load()) {
                end = eEnd::kAborted;
            } else {
                advance(kInstall, kVerifyDone, true);
                if (install(staging))
                    end = eEnd::kCompleted;
                else if (cancel_.load())
                    end = eEnd::kAborted;
                else
                    failType = "installFailed", failReason = "the payload could not be unpacked";
            }
        }
    } catch (const std::exception& e) {
        // Any exception from a filesystem step or a sync is reported as installFailed, with the
        // exception's message as the reason.
        failType = "installFailed";
        failReason = e.what();
    }
    // Staging is removed whatever the outcome, and errors are ignored. After a success, content
    // has already moved away.
    fs::remove_all(staging, ec);
    // Settled before the last event goes out, so that whoever reacts to it sees the task
    // as done.
    finished_.store(true);
    // Exactly one final event goes out for each run.
    switch (end) {
        case eEnd::kCompleted:
            advance(kInstall, 1.0F, true);
            CV::LogLine(log(), CV::kLogInfo)
                << "Task " << taskId() << " installed " << request_.identifier << " "
                << release_.manifest.version().toString();
            notifyCompleted();
            break;
        case eEnd::kAborted:
            abort();
            break;
        case eEnd::kFailed:
            fail(failType, failReason);
            break;
    }
}

// The marker holds the identifier on its first line and the version on its second. A missing file,
// a short file or a mismatch gives false.
bool DeployTask::hasCompleteMarker(const fs::path& folder, const std::string& identifier,
                                   const std::string& version) {
    std::ifstream marker(folder / kInstallMarker);
    std::string id, ver;
    return std::getline(marker, id) && std::getline(marker, ver) && id == identifier &&
           ver == version;
}

// Returns false when unpacking or writing the marker fails, or when a cancel arrives before the
// rename; it throws when flushing to disk fails.
bool DeployTask::install(const fs::path& staging) {
    const fs::path content = staging / "content";
    std::string why;
    if (!unpackArchive(staging / "payload", content, &why)) {
        CV::LogLine(log(), CV::kLogError) << "Unpacking failed: " << why;
        return false;
    }
    advance(kInstall, 0.95F);
    const std::string version = release_.manifest.version().toString();
    {
        // The marker is written inside content, so it moves together with the installed files.
        std::ofstream marker(content / kInstallMarker, std::ios::trunc);
        marker << request_.identifier << '\n' << version << '\n';
        if (!marker)
            return false;
    }
    // The files and the marker reach the disk before the folder is put in place, and the
    // move before the record: after a power loss a recorded version is a whole one.
    if (!syncTree(content))
        throw std::runtime_error("the installed files cannot be flushed to disk");
    // The last point at which a cancel still leaves nothing behind.
    if (cancel_.load())
        return false;
    const fs::path target = env_.productsDir / request_.identifier / version;
    fs::create_directories(target.parent_path());
    std::error_code ec;
    if (fs::exists(target, ec))
        fs::remove_all(target, ec);  // a leftover without a record
    // This rename has no error_code, so a failure throws and run() reports it as installFailed.
    fs::rename(content, target);
    if (!syncPath(target.parent_path()) || !syncPath(staging))
        throw std::runtime_error("the installed folder cannot be flushed to disk");
    // The row is recorded only after the folder is in place and flushed.
    InstalledProduct row;
    row.identifier = request_.identifier;
    row.version = version;
    row.installPath = target.string();
    row.manifestUuid = release_.manifest.uuid();
    row.installedAt = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    env_.database->record(row);
    // The list from installed() also holds the row just recorded; the version check skips it.
    if (request_.deploymentType == "update" && !request_.keepExistingVersions) {
        for (const auto& other : env_.database->installed(request_.identifier)) {
            if (other.version != version)
                removeReplaced(other, staging);
        }
    }
    return true;
}

// The database row is removed even when the folder could not be moved away.
void DeployTask::removeReplaced(const InstalledProduct& old, const fs::path& staging) {
    const fs::path folder = env_.productsDir / old.identifier / old.version;
    const fs::path parked = staging / ("replaced-" + old.version);
    std::error_code ec;
    // One rename takes the whole version out of the products folder; what is removed
    // afterwards is in staging, which the next start clears anyway.
    if (fs::exists(folder, ec)) {
        // The error_code form turns a failed move into the in-place removal below instead of an
        // exception.
        fs::rename(folder, parked, ec);
        if (ec) {
            // Not movable: at least the marker goes first, so the rest never counts as whole.
            fs::remove(folder / kInstallMarker, ec);
            syncPath(folder);
            fs::remove_all(folder, ec);
        } else {
            // Flushing the parent directory makes the rename itself survive a power loss.
            syncPath(folder.parent_path());
        }
    }
    env_.database->remove(old.identifier, old.version);
    fs::remove_all(parked, ec);
}

}  // namespace tolva::service
