// CV::AppController: the application's spine. One instance per process; the start-up code
// constructs it, calls start, hands it launch URLs and ends the run through it. It owns the
// naming strings and preferences, the deferred launch URLs and the client-running state, and
// is reachable process-wide through current() (set at the end of construction).
//
// It wires the subsystems into the running program: the main window and the interface's
// resources (the "action" resource with the handlers of app/actions), the event stream relay
// that brings the service's events to the page, the deployment manager that runs uninstalls
// and repairs, self-update (app/selfupdate), the health check and the program-folder watcher.
// Subsystems that arrive later plug in through the setters below (link actions, analytics,
// sign-in); a step whose part is not plugged in is skipped. Tests replace the relay, the probes and
// the notifier.
//
// Threads: start, handleLaunchUrls from start-up and the end of the run run on the main (UI)
// thread; handleClientStartup runs as a job on "job.pool.brax" in "job.strand.brax", and so
// does every use of the relay except the health check's probe (on "pool.dflt"), which takes
// its own counted reference. The deferred-URL list and the client-running flag are guarded by
// stateLock_, the web configuration by configLock_, the relay handle by relayLock_; no lock is
// held while a link action, a service call or a listener runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/launch_urls.h"
#include "app/links/url_actions.h"
#include "app/url_action.h"
#include "foundation/app_preferences.h"
#include "foundation/app_strings.h"
#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "korrin/kr_view.h"
#include "korrin/kr_window.h"
#include "servicelink/brax_event_stream_relay.h"
#include "servicelink/brax_service_client.h"

namespace KR_2_2 {
class KrWrap;
class NativeViewHost;
}  // namespace KR_2_2

namespace CV {

class ActionResource;
class CorvaneAppSelfUpdateController;
class DeploymentManager;
class PollingTrackingStrategy;
class PreferenceResource;
class StatusTrackerResource;
class JobManager;
class LoggingComponent;
class LoginFlow;
class LoginWindowHost;
class PeriodicTask;
class ProgramFolderWatcher;
class StatusTracker;

inline constexpr const char* kBraxPoolName = "job.pool.brax";
inline constexpr const char* kBraxStrandName = "job.strand.brax";

// Where the controller's usage events go; the analytics subsystem implements it. Called on
// the thread of the operation; a throwing call never affects the operation.
class AppAnalytics {
  public:
    using Properties = std::vector<std::pair<std::string, std::string>>;
    virtual ~AppAnalytics() = default;
    virtual void submitEvent(const std::string& name, const Properties& properties) = 0;
    // Closes the record of this run (the main window went away).
    virtual void endRun() = 0;
};

// Decides when the main window coming to the front is worth telling the interface: only
// after some other window was in front first, and at most once per 15 seconds. Times are
// seconds since 1970. Used on the UI thread only.
class ForegroundWatch {
  public:
    static constexpr std::int64_t kQuietSeconds = 15;
    // The main window came to the front; true when the interface is to hear about it.
    bool mainWindowFocused(std::int64_t now);
    // Another window came to the front.
    void otherWindowFocused(std::int64_t now);

  private:
    std::int64_t stamp_ = 0;  // 0 until another window was in front
};

class AppController : public KR_2_2::KrWindowDelegate,
                      public BraxSystemEventTarget,
                      public UrlActionTarget {
  public:
    static constexpr const char* kMainWindowTitle = "Tolva App";
    static constexpr const char* kMainWindowId = "cv.app.main.window";
    static constexpr const char* kMainViewId = "main";
    static constexpr const char* kMainUserFolder = "corvane_app";
    static constexpr const char* kClientName = "TolvaApp";
    static constexpr int kMainWidth = 1000;
    static constexpr int kMainHeight = 650;
    static constexpr const char* kRestartQuestion = "The Tolva App needs to restart. Restart now?";
    static constexpr const char* kForegroundTopic = "cva.app.foreground.active";
    static constexpr const char* kOpenedByTopic = "cva.app.opened.by";
    static constexpr const char* kInstallRequestTopic = "brax.install-content.request";
    // Exit code of a run whose window could not be shown (the browser did not start, or its
    // page never became ready).
    static constexpr int kNoWindowExitCode = 3;
    static constexpr const char* kNoWindowText =
        "The Tolva App could not open its window. Check that Chromium is installed and can "
        "start; the log file has the details.";
    // How long the main window's web view may take to become ready.
    static constexpr int kViewReadyLimitMs = 60000;

    // Uses the process job manager unless another is given (tests run their own).
    explicit AppController(JobManager* jobs = nullptr);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // The controller of this process, or null before construction and after destruction.
    static AppController* current();

    // Brings the application up, in order (see app_controller.cpp). Main thread.
    void start();

    // Runs the links when the web client runs; otherwise keeps them, in order, until it starts.
    void handleLaunchUrls(const LaunchUrlList& urls);

    // The web client in the main window reported its start; runs as a job on the service
    // pool and strand (see submitClientStartup).
    void handleClientStartup();
    // Posts handleClientStartup as that job. False when the job manager declined it.
    bool submitClientStartup();
    // Posts it and waits (at most `limit`) until it has run, so that whoever answers the page
    // afterwards knows the event stream is registered (or found missing). True when it ran.
    // Not on "job.strand.brax" itself.
    bool runClientStartup(std::chrono::milliseconds limit);

    // The main window was destroyed: closes the analytics record of the run and schedules the
    // job that ends the process with exit code 0. Runs once; later calls do nothing.
    void mainWindowDestroyed();
    // A request to end the program (SIGTERM, SIGINT): the main window and its browser go
    // first, so the browser's profile is free once this process is gone (a new start would
    // otherwise find it in use); then the run ends as when the window closed. UI thread.
    void endRun();

    // The native handle of the main window, 0 while there is none.
    std::uint64_t mainWindowHandle() const { return mainWindowHandle_.load(); }
    // The main window, null before start and after it closed. UI thread.
    KR_2_2::KrWindow* mainWindow() const { return mainWindow_.get(); }
    // Another copy asked this one to come forward: the main window is brought to the front
    // and restored when minimized. UI thread.
    void bringMainWindowForward();
    // Called on the UI thread once the main window has its native handle (after start).
    void setMainWindowReadyHandler(std::function<void(std::uint64_t)> handler) {
        mainWindowReady_ = std::move(handler);
    }
    // The web view behind the main window (Chromium unless a test plugs in its own). Before
    // start.
    void setMainViewAdapterFactory(KR_2_2::KrView::AdapterFactory factory) {
        adapterFactory_ = std::move(factory);
    }

    // The main window's events (KrWindowDelegate).
    void windowClosed(KR_2_2::KrWindow* window) override;
    void windowDestroyed(KR_2_2::KrWindow* window) override;
    void windowCloseRequested(KR_2_2::KrWindow* window, RefPtr<Promise<bool>> reply,
                              const json::Value& params) override;
    void windowResized(KR_2_2::KrWindow* window, int width, int height) override;
    void windowFocused(KR_2_2::KrWindow* window) override;
    void windowBlurred(KR_2_2::KrWindow* window) override;
    // The main window came to the front after a while: tells analytics and the interface.
    void notifyFocus();
    // The main window's size changed.
    void notifyResized(int width, int height);

    // The service's web configuration (service class, account addresses); the defaults until
    // a handshake succeeded. Any thread.
    BraxServiceWebConfig serviceWebConfig() const;
    // Handshakes with the service and takes its web configuration and service class. False
    // when the service does not answer. Any thread (blocks for the handshake).
    bool refreshServiceWebConfig();
    // Loads the interface again; client start runs again when the page reports it. Any
    // thread: the navigation runs on "pool.ui".
    void reload();
    // Requests one repair of the background service per run (the deployer restarts it); later
    // requests only submit their analytics event. Any thread.
    void repairService();
    // Sign-in (see app/login/login_flow.h); each submits its usage event first. Any thread.
    // The provider's redirect brought a code for the sign-in `state`.
    void loginOAuth2(const std::string& code, const std::string& state) override;
    // Sign in in the user's browser with this authorize query.
    void loginExternal(const std::string& browserQuery) override;
    // The sign-in view goes back to a fresh sign-in page ("refreshLoginPage").
    void abortLogin();
    // A sign-in in the user's browser was given up: the view shows the sign-in page again.
    void abortExternalLogin() override;
    // A link asks for a content to be installed: the interface is asked (it shows the
    // product and installs when the user agrees).
    void requestContentInstallation(const std::string& contentIdentifier) override;
    // The interface is told which program opened the application.
    void notifyAppOpenRequest(const std::string& sourceIdentifier,
                              const std::string& sourceVersion) override;
    // The sign-in, null before start; its view, null while the main window has none (UI
    // thread).
    const std::shared_ptr<LoginFlow>& loginFlow() const { return loginFlow_; }
    const std::shared_ptr<LoginWindowHost>& loginWindowHost() const { return loginHost_; }
    // A usage event: "action" = actionWord first, then the extra properties. Never throws.
    void submitAnalyticsEvent(const std::string& name, const std::string& actionWord,
                              AppAnalytics::Properties extra = {});

    // The service's system events (BraxSystemEventTarget): post to "pool.ui" and return.
    void requestShutdown(const std::string& reason) override;
    void reloadInterface() override;

    // Where uninstalls and repairs run: the process-wide deployment manager unless a test sets
    // another (before start).
    DeploymentManager& deploymentManager();
    void setDeploymentManager(DeploymentManager* manager) { deployment_ = manager; }
    // The interface's dispatcher for the service's events: forwards to the main view's API
    // root while the window lives, drops events otherwise. Shared with the relay.
    RefPtr<RemoteEventDispatcher> interfaceDispatcher() const { return dispatcher_; }
    // The relay, null before client start initialised one.
    std::shared_ptr<BraxEventStreamRelay> eventRelay() const;
    // The "action" resource, null before start.
    RefPtr<ActionResource> actionResource() const { return actions_; }
    // Where topics for the interface go at the moment: the main window's API root while it
    // lives (or what a test set), null otherwise. Any thread.
    RefPtr<RemoteEventDispatcher> interfaceNotifier() const { return notifier_->current(); }
    // Self-update (app/selfupdate), null before start.
    CorvaneAppSelfUpdateController* selfUpdate() const { return selfUpdate_.get(); }

    // Plug-in points. Set them before start. Links run the actions of app/links unless a test
    // sets another factory.
    void setUrlActionFactory(UrlActionFactory factory) { urlActions_ = std::move(factory); }
    void setAnalytics(std::shared_ptr<AppAnalytics> analytics) {
        analytics_ = std::move(analytics);
    }
    // Initialises the event stream relay when the web client starts (default: the real relay,
    // after a handshake); may throw.
    void setEventRelayInitializer(std::function<void()> init) { relayInit_ = std::move(init); }
    // The health check's questions (BraxHealthCheck): whether a probe handshake with the
    // service succeeds (default: the service client's probe) and whether the event stream
    // relay is connected (default: none, i.e. not connected). Called on "pool.dflt".
    void setServiceProbe(std::function<bool()> probe) { serviceProbe_ = std::move(probe); }
    void setEventStreamProbe(std::function<bool()> probe) { eventStreamProbe_ = std::move(probe); }
    // The notifier through which topics reach the interface: the main window's API root
    // unless set here (tests). May be set at any time; called from job threads, which hold the
    // counted reference while they dispatch.
    using Notifier = std::function<RefPtr<RemoteEventDispatcher>()>;
    void setInterfaceNotifier(Notifier notifier);
    // Seconds between health checks (20 unless a test sets a shorter one). Before start.
    void setHealthCheckInterval(float seconds) { healthCheckSeconds_ = seconds; }
    // The folders the program-folder watcher watches (default: the products folder and the
    // service's data folder). Before start.
    void setProgramFolders(std::vector<std::filesystem::path> folders) {
        programFolders_ = std::move(folders);
        programFoldersSet_ = true;
    }

    // The tracked statuses ("internet"); null before start.
    StatusTracker* statusTracker() { return statusTracker_.get(); }
    // The running health check task; null before the web client started.
    RefPtr<PeriodicTask> healthCheckTask() const;

    bool isClientRunning() const;
    LaunchUrlList deferredLaunchUrls() const;
    const std::string& serviceClass() const { return serviceClass_; }
    const std::string& updateFrequency() const { return updateFrequency_; }
    const AppStrings& strings() const { return *strings_; }
    AppPreferences& preferences() { return *preferences_; }
    JobManager& jobManager() { return *jobs_; }

  private:
    void createMainWindow();
    void installNotifier(Notifier notifier);
    void registerResources(KR_2_2::KrView* view, const RefPtr<KR_2_2::KrWrap>& content);
    void viewFailed(const std::string& why);
    void initializeEventRelay();
    bool eventStreamProbe();
    void sendStartBanner();
    std::string clientStateRecord() const;
    void runLaunchUrls(const LaunchUrlList& urls);
    void startHealthCheck();

    LoggingComponent* log_;
    JobManager* jobs_;
    // The service class in use; the service link's web configuration (filled from the
    // handshake reply) replaces this construction value when it arrives. Read by start on the
    // UI thread before any handshake.
    std::string serviceClass_ = "production";
    mutable std::mutex configLock_;  // guards webConfig_
    BraxServiceWebConfig webConfig_;
    std::shared_ptr<const AppStrings> strings_;
    std::unique_ptr<AppPreferences> preferences_;
    std::string updateFrequency_;

    mutable std::mutex stateLock_;  // guards deferredUrls_ and clientRunning_
    LaunchUrlList deferredUrls_;
    bool clientRunning_ = false;

    std::atomic<std::uint64_t> mainWindowHandle_{0};
    std::unique_ptr<KR_2_2::KrWindow> mainWindow_;
    KR_2_2::KrView::AdapterFactory adapterFactory_;
    std::function<void(std::uint64_t)> mainWindowReady_;
    ForegroundWatch foreground_;
    bool notifierOverridden_ = false;
    std::atomic<bool> runEnding_{false};
    std::atomic<bool> windowClosing_{false};  // endRun is taking the window down
    // Jobs that reach back into the controller (client start, the health check's probe,
    // window work posted to "pool.ui") run under a shared hold of this; the destructor takes
    // it exclusively, so it waits for the ones in flight and the later ones do nothing.
    struct LifeGuard {
        std::shared_mutex lock;
        bool alive = true;  // guarded by lock
    };
    std::shared_ptr<LifeGuard> life_ = std::make_shared<LifeGuard>();
    // fn wrapped so that it runs only while the controller lives.
    template <typename F>
    auto whileAlive(F fn) {
        return [life = life_, fn = std::move(fn)]() mutable {
            std::shared_lock<std::shared_mutex> hold(life->lock);
            if (life->alive)
                fn();
        };
    }

    UrlActionFactory urlActions_;
    std::shared_ptr<AppAnalytics> analytics_;
    std::function<void()> relayInit_;
    DeploymentManager* deployment_ = nullptr;
    RefPtr<RemoteEventDispatcher> dispatcher_;
    RefPtr<ActionResource> actions_;
    RefPtr<PreferenceResource> userPrefs_;
    RefPtr<StatusTrackerResource> statusResource_;
    RefPtr<PollingTrackingStrategy> serviceStatus_;
    std::shared_ptr<KR_2_2::NativeViewHost> viewHost_;  // UI thread
    mutable std::mutex relayLock_;  // guards relay_ (the handle; the relay locks itself)
    std::shared_ptr<BraxEventStreamRelay> relay_;
    std::atomic<bool> clientStartPending_{false};
    std::atomic<bool> bannerSent_{false};
    std::atomic<int> repairRequests_{0};
    // Made by start before the window and its resources, then only read; destroyed first.
    std::unique_ptr<CorvaneAppSelfUpdateController> selfUpdate_;
    std::shared_ptr<LoginFlow> loginFlow_;        // made by start, then only read
    std::shared_ptr<LoginWindowHost> loginHost_;  // UI thread

    std::function<bool()> serviceProbe_;
    std::function<bool()> eventStreamProbe_;
    // The notifier, shared with the health check's and the folder watcher's jobs, which may
    // still run for a moment after the controller is gone.
    struct NotifierCell {
        std::mutex lock;  // guards get
        Notifier get;
        RefPtr<RemoteEventDispatcher> current() {
            std::lock_guard<std::mutex> guard(lock);
            return get ? get() : nullptr;
        }
    };
    std::shared_ptr<NotifierCell> notifier_ = std::make_shared<NotifierCell>();
    float healthCheckSeconds_;
    std::vector<std::filesystem::path> programFolders_;
    bool programFoldersSet_ = false;
    std::unique_ptr<StatusTracker> statusTracker_;
    std::unique_ptr<ProgramFolderWatcher> folderWatcher_;
    mutable std::mutex healthLock_;  // guards healthCheck_
    RefPtr<PeriodicTask> healthCheck_;
};

}  // namespace CV
