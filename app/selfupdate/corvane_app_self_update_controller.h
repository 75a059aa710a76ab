// CV::CorvaneAppSelfUpdateController: the application's side of self-update. The background
// service downloads new versions of the manager and keeps a verified installer ready; this
// object lets the page talk to the service's self-update resource (the "selfupdate" action),
// remembers the installer when the user finishes the update, starts it once the main window
// has closed (the run then ends through the controller's exit job), and, on the next start,
// notices that the version changed and tells the page and analytics.
//
// The installer is never run as the service left it: right before the launch it is copied
// into a folder of this user while its SHA-256 is computed, and only a copy whose digest is
// the one the service described runs (a change to the feed's file after the service checked
// it cannot reach what runs). It runs as a program with argv, never through a shell:
//   <installer> --install-dir=<this program's folder> --wait-for-pid=<this process>
// so it replaces the program files of this installation once this process has gone.
//
// Owned by the application controller, created in its start. Threads: the route's requests
// run on the action pool; the launch on the UI thread in the window-closed notification; the
// check for a completed update in client start on "job.strand.brax". The remembered
// installer is guarded by lock_. The route holds the object through a holder that the
// destructor empties (waiting for a request in flight), so a late request finds nobody.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/selfupdate/build_version.h"
#include "foundation/ref_ptr.h"
#include "foundation/server_request.h"
#include "resources/action_resource.h"

namespace CV {

class AppController;
class LoggingComponent;

class CorvaneAppSelfUpdateController {
  public:
    static constexpr const char* kRouteName = "selfupdate";
    static constexpr const char* kLastRunKey = "cva.version.last.run";
    static constexpr const char* kUpdateFoundTopic = "cva.version.update.found";
    static constexpr const char* kLogComponent = "SelfUpdate";
    static constexpr const char* kNothingToFinish = "No self-update is available right now.";
    static constexpr const char* kLaunchEvent =
        "net.tolva.app-manager.selfupdate.launchselfupdateinstaller";
    static constexpr const char* kCompleteEvent = "net.tolva.app-manager.selfupdate.updatecomplete";
    // Where verified installers are copied before they run, under the per-user data folder.
    static constexpr const char* kStagingFolderName = "SelfUpdate";

    // What the launch did.
    enum class Launch { kNothingPrepared, kStarted, kRefused, kFailed };

    explicit CorvaneAppSelfUpdateController(AppController& app);
    ~CorvaneAppSelfUpdateController();
    CorvaneAppSelfUpdateController(const CorvaneAppSelfUpdateController&) = delete;
    CorvaneAppSelfUpdateController& operator=(const CorvaneAppSelfUpdateController&) = delete;

    // The "selfupdate" handler for the action resource. The body's "type" chooses: GET, POST,
    // PUT and DELETE are forwarded to the service, FINISH finishes the update.
    ActionResource::Handler createResource();

    // Once per run from client start: announces an update that completed since the last run
    // and records this build as the last one run.
    void checkForCompletedUpdate();

    // The main window closed: starts the remembered installer, when there is one and its
    // digest still matches. A failure is logged; the run ends either way.
    Launch launchInstallerIfPrepared();

    // The installer FINISH remembered ("" when none).
    std::string installerPath() const;
    // The folder where the installer is copied before it runs (default: the per-user data
    // folder's kStagingFolderName).
    void setStagingFolder(std::filesystem::path folder);

  private:
    struct Prepared {
        std::string path;
        std::string sha256;  // lower-case hex, as the service's feed describes it
        std::string version;
    };
    struct Holder {
        std::shared_mutex lock;
        CorvaneAppSelfUpdateController* owner = nullptr;  // guarded by lock
    };

    HandlerStatus handle(const RefPtr<ServerRequest>& request);
    HandlerStatus forward(const ServerRequest& request, double actionType);
    HandlerStatus finish(const ServerRequest& request);
    std::filesystem::path stagingFolder() const;

    AppController& app_;
    LoggingComponent* log_;
    mutable std::mutex lock_;  // guards prepared_ and staging_
    std::optional<Prepared> prepared_;
    std::filesystem::path staging_;
    std::shared_ptr<Holder> holder_;
};

// Copies source to target (replacing it) while computing the SHA-256 of what was copied; the
// copy is kept, owner-only and executable, only when the digest equals expectedSha256
// (lower-case hex). False, with the reason, otherwise (the partial copy is removed).
bool copyVerifiedProgram(const std::filesystem::path& source, const std::string& expectedSha256,
                         const std::filesystem::path& target, std::string* why);

}  // namespace CV
