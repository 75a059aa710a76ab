/*
 * Serves the page's self-update action. GET, POST, PUT and DELETE are forwarded to the service's
 * self-update resource. FINISH reads the service's state, remembers the prepared installer in
 * prepared_, and asks the service to mark it to run. launchInstallerIfPrepared takes prepared_
 * out, copies the installer into the staging folder through copyVerifiedProgram, and spawns the
 * verified copy detached. checkForCompletedUpdate compares this build with the version stored for
 * the last run. Route handlers reach this object only through the shared Holder.
 */
#include "app/selfupdate/corvane_app_self_update_controller.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "app/app_controller.h"
#include "foundation/json.h"
#include "foundation/logger.h"
#include "foundation/message_writer.h"
#include "foundation/preferences.h"
#include "platform/current_process.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "servicelink/brax_service_client.h"

namespace CV {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalidBody = "Invalid body. Must contain action and item details.";
constexpr const char* kFinishAsked = "User asked to finish a self-update";
constexpr const char* kLaunching = "Launching self-update installer at ";
constexpr const char* kWillInstall = "The update is installed when the Tolva App closes.";
constexpr const char* kNotFinished = "The self-update could not be finished.";
constexpr const char* kForwardFailed = "The self-update request failed.";
// The service's action types of the forwarded methods.
constexpr double kActionDelete = 0;
constexpr double kActionGet = 1;
constexpr double kActionPost = 3;
constexpr double kActionPut = 4;

// {"version": this build, "priorVersion": the one that ran before}
class UpdateFoundPayload : public Serializable {
  public:
    UpdateFoundPayload(AppVersion version, AppVersion prior) : version_(version), prior_(prior) {}
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        obj.SetObject();
        json::Value version;
        version_.toJson(version, alloc);
        json::Value prior;
        prior_.toJson(prior, alloc);
        json::set(obj, "version", std::move(version), alloc);
        json::set(obj, "priorVersion", std::move(prior), alloc);
        return true;
    }

  private:
    AppVersion version_;
    AppVersion prior_;
};

// A request without a writer gets nothing written. A status of 0 leaves the writer's own status in
// place, which is how forward and finish reply on success.
void writeJson(const ServerRequest& request, const std::string& text, int status) {
    const auto& writer = request.writer();
    if (!writer)
        return;
    if (status != 0)
        writer->setStatus(status);
    writer->setContentType("application/json");
    writer->write(text);
}

// The reply status for a failed service request: a failing service status is passed on, a
// service that cannot be reached is 503, anything else 500.
int failureStatus(int result) {
    // Example: result 10 gives 400 and result 14 gives 404, and both are passed on. Result 210
    // gives 600, which is outside the range, so the reply is kStatusFailure. Result -1 gives 503.
    const int serviceStatus = result + 390;
    if (result > 0 && serviceStatus >= 400 && serviceStatus < 600)
        return serviceStatus;
    return result == -1 ? 503 : kStatusFailure;
}

// A missing key or a non-string value yields an empty string, which the later checks treat as
// absent.
std::string textOf(const json::Value& obj, const char* key) {
    const json::Value* v = json::find(obj, key);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

}  // namespace

bool copyVerifiedProgram(const fs::path& source, const std::string& expectedSha256,
                         const fs::path& target, std::string* why) {
    // Every failure removes target, so the only file left there is a verified copy.
    auto fail = [&](const std::string& reason) {
        std::error_code ec;
        fs::remove(target, ec);
        if (why)
            *why = reason;
        return false;
    };
    std::error_code ec;
    // symlink_status does not follow a link, so a symbolic link at source is refused as not a
    // regular file.
    if (!fs::is_regular_file(fs::symlink_status(source, ec)))
        return fail("not a regular file: " + source.string());
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return fail("cannot read " + source.string());
    // Removing target first makes the open below create a new file instead of writing into
    // whatever already had that name.
    fs::remove(target, ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail("cannot write " + target.string());
    // Until the digest matches, the copy is readable and writable by its owner only, and not
    // executable.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("no SHA-256");
    // The file is read in 64 KiB pieces, and each piece is both hashed and written, so the digest
    // covers exactly the bytes copied.
    std::array<char, 1 << 16> buffer;
    while (in) {
        in.read(buffer.data(), buffer.size());
        const std::streamsize n = in.gcount();
        if (n <= 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        out.write(buffer.data(), n);
    }
    // bad() signals a read error, as opposed to the end of the file. A failed flush means the copy
    // is incomplete.
    if (in.bad() || !out.flush())
        return fail("copy of " + source.string() + " failed");
    out.close();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string hex;
    // %02x gives two lower-case hex characters per byte, which is 64 characters for SHA-256. The
    // result is compared exactly with expectedSha256.
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    // An empty expected digest never matches, so the copy is refused.
    if (expectedSha256.empty() || hex != expectedSha256)
        return fail("its SHA-256 " + hex + " is not the expected " + expectedSha256);
    // Only now does the copy become executable, and only for its owner. If setting this fails, the
    // copy is removed as well.
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
        return fail("cannot make " + target.string() + " executable: " + ec.message());
    return true;
}

CorvaneAppSelfUpdateController::CorvaneAppSelfUpdateController(AppController& app)
    : app_(app),
      log_(Logger::instance().getComponent(kLogComponent)),
      holder_(std::make_shared<Holder>()) {
    // Every route handler shares the holder, and the holder can outlive this object.
    holder_->owner = this;
}

CorvaneAppSelfUpdateController::~CorvaneAppSelfUpdateController() {
    {
        // The exclusive lock waits for any handler that holds the shared lock, so no request is
        // inside handle once owner is cleared.
        std::unique_lock<std::shared_mutex> hold(holder_->lock);
        holder_->owner = nullptr;
    }
    Logger::instance().removeComponent(log_);
}

ActionResource::Handler CorvaneAppSelfUpdateController::createResource() {
    // The handler keeps the holder alive through its own copy of the pointer. The shared lock lets
    // several requests run at once while still holding off the destructor.
    return [holder = holder_](const RefPtr<ServerRequest>& request) -> HandlerStatus {
        std::shared_lock<std::shared_mutex> hold(holder->lock);
        if (!holder->owner)
            return kStatusNotFound;  // the application is going away
        return holder->owner->handle(request);
    };
}

HandlerStatus CorvaneAppSelfUpdateController::handle(const RefPtr<ServerRequest>& request) {
    // A missing body or type, or a type other than these five exact upper-case words, gets a 400
    // reply with kInvalidBody.
    const auto body = action::bodyObject(*request);
    const std::string type = body ? textOf(*body, "type") : std::string();
    if (type == "GET")
        return forward(*request, kActionGet);
    if (type == "POST")
        return forward(*request, kActionPost);
    if (type == "PUT")
        return forward(*request, kActionPut);
    if (type == "DELETE")
        return forward(*request, kActionDelete);
    if (type == "FINISH")
        return finish(*request);
    action::replyMessage(*request, kStatusBadRequest, kInvalidBody);
    return kStatusBadRequest;
}

HandlerStatus CorvaneAppSelfUpdateController::forward(const ServerRequest& request,
                                                      double actionType) {
    std::string reply;
    BraxServiceClient client;
    // On 0, the service's reply text goes to the page unchanged. Otherwise the page gets a message
    // and reason with the status from failureStatus.
    const int result = client.genericRequest(kResSelfUpdate, actionType, reply);
    if (result == 0) {
        writeJson(request, reply, 0);
        return kStatusHandled;
    }
    const int status = failureStatus(result);
    LogLine(log_, kLogWarning) << "Self-update request (action type " << actionType
                               << ") failed: " << client.lastError();
    json::Document answer(rapidjson::kObjectType);
    json::set(answer, "message", kForwardFailed, answer.GetAllocator());
    json::set(answer, "reason", client.lastError(), answer.GetAllocator());
    writeJson(request, json::write(answer), status);
    return status;
}

HandlerStatus CorvaneAppSelfUpdateController::finish(const ServerRequest& request) {
    log_->info(kFinishAsked);
    json::Document answer(rapidjson::kObjectType);
    auto& a = answer.GetAllocator();

    std::string text;
    BraxServiceClient look;
    // The first step reads the service's current self-update state with a GET.
    const int result = look.genericRequest(kResSelfUpdate, kActionGet, text);
    json::Document state;
    const bool read =
        result == 0 && !state.Parse(text.c_str(), text.size()).HasParseError() && state.IsObject();
    if (!read) {
        // Nothing is remembered: the update stays unfinished.
        LogLine(log_, kLogError) << "The self-update could not be finished: "
                                 << (result != 0 ? look.lastError() : "unreadable reply");
        const int status = result != 0 ? failureStatus(result) : kStatusFailure;
        json::set(answer, "updatePrepared", false, a);
        json::set(answer, "installOnClose", false, a);
        json::set(answer, "message", kNotFinished, a);
        json::set(answer, "reason", result != 0 ? look.lastError() : "unreadable reply", a);
        writeJson(request, json::write(answer), status);
        return status;
    }

    const json::Value* prepared = json::find(state, "updatePrepared");
    const json::Value* info = json::find(state, "info");
    Prepared candidate;
    if (info && info->IsObject()) {
        candidate.path = textOf(*info, "installer");
        candidate.sha256 = textOf(*info, "sha256");
        candidate.version = textOf(*info, "version");
    }
    // Ready needs updatePrepared true and an info object that names both installer and sha256; the
    // version may be empty. Otherwise any earlier remembered installer is dropped, and the reply
    // is a normal success saying nothing is prepared.
    const bool ready = prepared && prepared->IsBool() && prepared->GetBool() &&
                       !candidate.path.empty() && !candidate.sha256.empty();
    if (!ready) {
        log_->info(kNothingToFinish);
        {
            std::lock_guard<std::mutex> guard(lock_);
            prepared_.reset();
        }
        json::set(answer, "updatePrepared", false, a);
        json::set(answer, "installOnClose", false, a);
        json::set(answer, "message", kNothingToFinish, a);
        writeJson(request, json::write(answer), 0);
        return kStatusHandled;
    }

    {
        std::lock_guard<std::mutex> guard(lock_);
        // The candidate is remembered before the service is asked to mark it, and it is dropped
        // again below if the service does not confirm.
        prepared_ = candidate;
    }
    std::string marked;
    BraxServiceClient mark;
    const int marking = mark.genericRequest(kResSelfUpdate, kActionPost, marked);
    // The service link counts only some failing statuses as failures; a refusal (nothing
    // prepared any more) arrives as text. Marked means the service says so.
    json::Document markReply;
    const bool markedToRun = marking == 0 &&
                             !markReply.Parse(marked.c_str(), marked.size()).HasParseError() &&
                             markReply.IsObject() && json::find(markReply, "runRequested") &&
                             json::find(markReply, "runRequested")->IsBool() &&
                             json::find(markReply, "runRequested")->GetBool();
    if (!markedToRun) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            prepared_.reset();
        }
        // When the status is 0 but the reply is not a confirmation, the service's reply text
        // itself becomes the reason.
        const std::string reason = marking != 0 ? mark.lastError() : marked;
        LogLine(log_, kLogError) << "The self-update could not be marked to run: " << reason;
        const int status = marking != 0 ? failureStatus(marking) : kStatusFailure;
        // updatePrepared stays true while installOnClose is false. This tells the page that an
        // update exists but will not run on close.
        json::set(answer, "updatePrepared", true, a);
        json::set(answer, "installOnClose", false, a);
        json::set(answer, "message", kNotFinished, a);
        json::set(answer, "reason", reason, a);
        writeJson(request, json::write(answer), status);
        return status;
    }
    LogLine(log_, kLogInfo) << "Self-update to version " << candidate.version
                            << " is installed when the main window closes";
    json::set(answer, "updatePrepared", true, a);
    json::set(answer, "installOnClose", true, a);
    json::set(answer, "version", candidate.version, a);
    json::set(answer, "message", kWillInstall, a);
    writeJson(request, json::write(answer), 0);
    return kStatusHandled;
}

CorvaneAppSelfUpdateController::Launch CorvaneAppSelfUpdateController::launchInstallerIfPrepared() {
    std::optional<Prepared> prepared;
    {
        std::lock_guard<std::mutex> guard(lock_);
        prepared.swap(prepared_);  // one launch per finished update
    }
    // A second call finds prepared_ empty and returns kNothingPrepared, and so does a call after
    // FINISH failed.
    if (!prepared)
        return Launch::kNothingPrepared;
    log_->info(kLaunching + prepared->path);
    app_.submitAnalyticsEvent(kLaunchEvent, "launchselfupdateinstaller");

    // The copy that runs is the one whose digest was checked here, in a folder of this user.
    const fs::path folder = stagingFolder();
    std::error_code ec;
    // create_directories reports no error when the folder already exists. symlink_status then
    // refuses a link or a file at that path, so the copy is made only into a real directory.
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(fs::symlink_status(folder, ec)))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        LogLine(log_, kLogError) << "The self-update installer was not started: no folder "
                                 << folder.string() << ": " << ec.message();
        return Launch::kFailed;
    }
    // Replacing the permissions leaves the folder readable, writable and searchable by its owner
    // only.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    // The copy keeps the installer's file name; for example, an installer at /feed/setup becomes
    // <staging>/setup.
    const fs::path copy = folder / fs::path(prepared->path).filename();
    std::string why;
    // A failed copy or digest check returns kRefused, while a folder or spawn failure returns
    // kFailed. In every case prepared_ is already empty, so nothing is retried in this run.
    if (!copyVerifiedProgram(prepared->path, prepared->sha256, copy, &why)) {
        LogLine(log_, kLogError) << "The self-update installer was not started: " << why;
        return Launch::kRefused;
    }
    // Each item is a separate argument, for example the copy's path, --install-dir=/opt/app/bin
    // and --wait-for-pid=4242.
    const std::vector<std::string> argv = {
        copy.string(), "--install-dir=" + platform::KnownFolders::executableDir().string(),
        "--wait-for-pid=" + std::to_string(platform::currentProcessId())};
    std::string error;
    // The installer runs detached, with the staging folder as its working folder. A pid of zero or
    // less means it did not start.
    const int pid = platform::spawnDetached(argv, &error, folder.string());
    if (pid <= 0) {
        // The run ends anyway; the service still holds the update for the next attempt.
        LogLine(log_, kLogError) << "The self-update installer could not be started: " << error;
        return Launch::kFailed;
    }
    LogLine(log_, kLogInfo) << "Self-update installer started (pid " << pid << ")";
    return Launch::kStarted;
}

void CorvaneAppSelfUpdateController::checkForCompletedUpdate() {
    // The copy of an installer that ran in an earlier run is no longer needed.
    std::error_code ec;
    // Removal errors are ignored, and a missing folder is not an error.
    fs::remove_all(stagingFolder(), ec);

    const AppVersion current = thisBuildVersion();
    Preferences& store = app_.preferences().clientStore();
    // defaults holds this build's version. It is the record given for kCreateIfMissing and the one
    // written back at the end.
    json::Document defaults;
    current.toJson(defaults, defaults.GetAllocator());
    std::optional<AppVersion> stored;
    try {
        const json::Document record =
            store.getObject(kLastRunKey, Presence::kCreateIfMissing, defaults);
        // Only a record with four whole numbers yields a version. Anything else leaves stored
        // empty, and nothing is announced.
        stored = AppVersion::fromJson(record);
    } catch (const std::exception&) {
        // Another type under the key: not a version record; it is overwritten below.
    }
    if (stored && *stored != current) {
        LogLine(log_, kLogInfo) << "App was updated from v" << stored->dotted() << " to v"
                                << current.dotted();
        app_.submitAnalyticsEvent(
            kCompleteEvent, "updatecomplete",
            {{"fromVersion", stored->dotted()}, {"toVersion", current.dotted()}});
        if (RefPtr<RemoteEventDispatcher> notifier = app_.interfaceNotifier())
            notifier->dispatch(kUpdateFoundTopic, UpdateFoundPayload(current, *stored));
    }
    // This build's version is written on every run, replacing whatever the key held.
    store.setObject(kLastRunKey, defaults);
}

std::string CorvaneAppSelfUpdateController::installerPath() const {
    std::lock_guard<std::mutex> guard(lock_);
    return prepared_ ? prepared_->path : std::string();
}

void CorvaneAppSelfUpdateController::setStagingFolder(fs::path folder) {
    std::lock_guard<std::mutex> guard(lock_);
    staging_ = std::move(folder);
}

fs::path CorvaneAppSelfUpdateController::stagingFolder() const {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A folder set by setStagingFolder takes precedence. lock_ is released before the
        // preferences are asked for the default under the data folder.
        if (!staging_.empty())
            return staging_;
    }
    return app_.preferences().folder() / kStagingFolderName;
}

}  // namespace CV
