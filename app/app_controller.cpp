#include "app/app_controller.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

#include "app/actions/actions.h"
#include "app/brax_health_check.h"
#include "app/login/login_flow.h"
#include "app/login/login_window_host.h"
#include "app/program_folder_watcher.h"
#include "app/selfupdate/build_version.h"
#include "app/selfupdate/corvane_app_self_update_controller.h"
#include "deployment/deployment_manager.h"
#include "foundation/connectivity_tracking_strategy.h"
#include "foundation/interface_store.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "foundation/scheduled_task.h"
#include "foundation/status_tracker.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_chromium_browser.h"
#include "korrin/kr_chromium_user_folder.h"
#include "korrin/kr_native_view_host.h"
#include "korrin/kr_wraps.h"
#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "resources/action_resource.h"
#include "resources/feature_flags.h"
#include "resources/login_resource.h"
#include "resources/media_resource.h"
#include "resources/native_view_host_resource.h"
#include "resources/preference_resource.h"
#include "resources/products_resource.h"
#include "resources/running_applications_resource.h"
#include "resources/status_tracker_resource.h"
#include "servicelink/brax_handshake.h"

namespace CV {
namespace {

constexpr const char* kUpdateFrequencyKey = "cva.updates.frequency";
constexpr const char* kUpdateFrequencyDefault = "manually";
constexpr const char* kAppRequestEvent = "net.tolva.app-manager.apprequest.";
constexpr const char* kInternetStatus = "internet";
constexpr const char* kServiceStatus = "service";
constexpr const char* kAppStateEvent = "net.tolva.app-manager.appState.";
constexpr const char* kAppCaption = "Tolva App";
constexpr const char* kHeadlessKey = "app.browser.headless";
constexpr const char* kDebuggingPortKey = "app.browser.remoteDebuggingPort";
constexpr const char* kNoSandboxKey = "app.browser.noSandbox";
// Developer tools in the main window (F12): off unless asked for.
constexpr const char* kDevToolsKey = "app.browser.devTools";
constexpr const char* kDevToolsEnv = "TOLVA_DEVTOOLS";
// The page's background while it loads (the interface's own background colour).
constexpr const char* kMainBackground = "#F5F6F8";

// {"focus": true}
class FocusPayload : public Serializable {
  public:
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        obj.SetObject();
        json::set(obj, "focus", true, alloc);
        return true;
    }
};

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// {"contentIdentifier": id}
class ContentRequestPayload : public Serializable {
  public:
    explicit ContentRequestPayload(std::string id) : id_(std::move(id)) {}
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        obj.SetObject();
        json::set(obj, "contentIdentifier", id_, alloc);
        return true;
    }

  private:
    std::string id_;
};

// {"sourceIdentifier", "sourceVersion"}
class OpenedByPayload : public Serializable {
  public:
    OpenedByPayload(std::string identifier, std::string version)
        : identifier_(std::move(identifier)), version_(std::move(version)) {}
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        obj.SetObject();
        json::set(obj, "sourceIdentifier", identifier_, alloc);
        json::set(obj, "sourceVersion", version_, alloc);
        return true;
    }

  private:
    std::string identifier_;
    std::string version_;
};

// The interface's end of the service's events: whatever the notifier names at the moment of
// each event (the main view's API root while the window lives, nothing after it closed), so
// the relay can outlive a reload or the window without holding a dead page.
class ForwardingDispatcher : public RemoteEventDispatcher {
  public:
    explicit ForwardingDispatcher(std::function<RefPtr<RemoteEventDispatcher>()> current)
        : current_(std::move(current)) {}
    Dispatch eventDispatcher() override {
        RefPtr<RemoteEventDispatcher> target = current_();
        if (!target)
            return nullptr;
        return [target](const std::string& name, const Serializable& payload) {
            target->dispatch(name, payload);
        };
    }

  private:
    std::function<RefPtr<RemoteEventDispatcher>()> current_;
};

std::atomic<AppController*> gController{nullptr};

}  // namespace

AppController::AppController(JobManager* jobs)
    : log_(nullptr),
      jobs_(jobs),
      strings_(std::make_shared<const AppStrings>()),
      serviceProbe_(&BraxServiceClient::isServiceAvailable),
      healthCheckSeconds_(BraxHealthCheck::kIntervalSeconds) {
    dispatcher_ = makeRef<ForwardingDispatcher>([cell = notifier_] { return cell->current(); });
    // The preferences choose the run's log file, so the controller's channel and the process
    // job manager (whose first lines announce it) are taken after them and write to that file
    // from their first line.
    preferences_ = std::make_unique<AppPreferences>(strings_);
    log_ = Logger::instance().getComponent("app");
    if (!jobs_)
        jobs_ = &JobManager::instance();
    gController.store(this, std::memory_order_release);
}

AppController::~AppController() {
    {
        std::unique_lock<std::shared_mutex> hold(life_->lock);
        life_->alive = false;
    }
    // Self-update goes first (a route request in flight is waited for).
    selfUpdate_.reset();
    // The window goes first, while everything it may report to is still there; its going is
    // not the end of a run here (the run is already ending), so no exit job is scheduled.
    runEnding_.store(true);
    viewHost_.reset();
    mainWindow_.reset();
    // The watcher's loop and the health check reach back into the controller: end them first.
    if (folderWatcher_)
        folderWatcher_->stop();
    if (auto task = healthCheckTask())
        task->cancel();
    // A pass already in flight then finds nobody to tell.
    installNotifier(nullptr);
    {
        std::lock_guard<std::mutex> guard(relayLock_);
        relay_.reset();  // stops the callback server; events then go nowhere
    }
    folderWatcher_.reset();
    if (statusResource_)
        statusResource_->setTracker(nullptr);
    statusTracker_.reset();
    AppController* self = this;
    gController.compare_exchange_strong(self, nullptr);
    Logger::instance().removeComponent(log_);
}

bool ForegroundWatch::mainWindowFocused(std::int64_t now) {
    if (stamp_ > 0 && now - stamp_ > kQuietSeconds) {
        stamp_ = now;
        return true;
    }
    return false;
}

void ForegroundWatch::otherWindowFocused(std::int64_t now) {
    if (stamp_ == 0)
        stamp_ = now;
}

AppController* AppController::current() {
    return gController.load(std::memory_order_acquire);
}

void AppController::start() {
    log_->info("Starting AppController");
    LogLine(log_, kLogInfo) << "Service class: '" << serviceClass_ << "'";

    // The process job manager was taken at construction; the service link's pool and strand
    // are the controller's to make.
    if (!jobs_->pool(kBraxPoolName))
        jobs_->createPoolWithStrand(kBraxPoolName, kBraxStrandName, 1);

    // Self-update: its route joins the action resource when the window's resources are
    // registered.
    selfUpdate_ = std::make_unique<CorvaneAppSelfUpdateController>(*this);

    if (!deployment_)
        deployment_ = &DeploymentManager::instance();

    try {
        updateFrequency_ =
            preferences_->clientStore().getString(kUpdateFrequencyKey, kUpdateFrequencyDefault);
    } catch (const std::exception&) {
        // A value of another type: reset it.
        preferences_->clientStore().setString(kUpdateFrequencyKey, kUpdateFrequencyDefault);
        updateFrequency_ = kUpdateFrequencyDefault;
    }

    // Internet connectivity and the background service, read by the interface through the
    // status resource (changes are pushed to the page).
    statusTracker_ = std::make_unique<StatusTracker>();
    statusTracker_->addStrategy(kInternetStatus, makeRef<ConnectivityTrackingStrategyLinux>());
    serviceStatus_ = makeRef<PollingTrackingStrategy>(
        [probe = serviceProbe_] { return probe && probe(); },
        std::chrono::seconds(static_cast<int>(BraxHealthCheck::kIntervalSeconds)));
    statusTracker_->addStrategy(kServiceStatus, serviceStatus_);
    registerFeatureFlagService(InterfaceStore::instance());

    if (!urlActions_)
        urlActions_ = urlActionFactory(*this);
    LoginFlow::Dependencies login;
    login.jobs = jobs_;
    login.webConfig = [this, life = life_] {
        std::shared_lock<std::shared_mutex> hold(life->lock);
        return life->alive ? serviceWebConfig() : BraxServiceWebConfig();
    };
    login.defaults = OAuth2Defaults::fromPreferences(preferences_->clientStore());
    login.http = InterfaceStore::instance().get<IHttpRequest>();
    login.analytics = [this, life = life_](const std::string& name, const std::string& action,
                                           LoginFlow::Properties extra) {
        std::shared_lock<std::shared_mutex> hold(life->lock);
        if (life->alive)
            submitAnalyticsEvent(name, action, std::move(extra));
    };
    login.notifier = [cell = notifier_] { return cell->current(); };
    login.eventStreamRequestId = [this, life = life_] {
        std::shared_lock<std::shared_mutex> hold(life->lock);
        auto relay = life->alive ? eventRelay() : nullptr;
        return relay ? relay->eventStreamRequestId() : 0.0;
    };
    login.waitingPage = std::string(KR_2_2::KrView::kContentUrl) + "Waiting.html";
    loginFlow_ = std::make_shared<LoginFlow>(std::move(login));

    createMainWindow();

    // Analytics starts here once it exists.

    if (mainWindow_)
        mainWindow_->show();

    // The program-folder watcher: activity in our products' folders reaches the interface.
    folderWatcher_ = std::make_unique<ProgramFolderWatcher>(
        *jobs_, [cell = notifier_] { return cell->current(); });
    if (!folderWatcher_->start(programFoldersSet_ ? programFolders_
                                                  : ProgramFolderWatcher::defaultFolders()))
        log_->error("The program-folder watcher could not be started");
}

std::string AppController::clientStateRecord() const {
    const AppVersion version = thisBuildVersion();
    json::Document record(rapidjson::kObjectType);
    auto& a = record.GetAllocator();
    json::set(record, "majorVersion", version.major, a);
    json::set(record, "minorVersion", version.minor, a);
    json::set(record, "bugVersion", version.bug, a);
    json::set(record, "buildVersion", version.build, a);
    json::set(record, "appVersion", version.dotted(), a);
    json::set(record, "clientName", kClientName, a);
    return json::write(record);
}

void AppController::createMainWindow() {
    using KR_2_2::KrViewAdapterOptions;
    KR_2_2::KrWindow::Config config;
    config.title = kMainWindowTitle;
    config.id = kMainWindowId;
    config.delegate = this;
    KR_2_2::KrView::Config& view = config.view;
    view.id = kMainViewId;
    view.jobs = jobs_;
    view.adapterFactory = adapterFactory_;
    view.initialState = clientStateRecord();
    view.acceptDrops = true;  // files dropped on the window are listed by "dragdrop"
    KrViewAdapterOptions& web = view.adapter;
    web.width = kMainWidth;
    web.height = kMainHeight;
    web.title = kMainWindowTitle;
    web.backgroundColor = kMainBackground;
    web.userFolder = KrViewAdapterOptions::UserFolder::kCustom;
    web.customFolderName = kMainUserFolder;
    Preferences& client = preferences_->clientStore();
    web.headless = KrChromiumBrowser::headlessWanted(client.getBool(kHeadlessKey, false));
    const int port = KrChromiumBrowser::remoteDebuggingPort(client.getInt(kDebuggingPortKey, 0));
    web.remoteDebuggingEnabled = port > 0;
    web.remoteDebuggingPort = port;
    // The renderer sandbox stays on unless the user turns it off (containers without user
    // namespaces); the browser logs it when it runs without.
    web.noSandbox = client.getBool(kNoSandboxKey, false);
    web.devToolsEnabled =
        client.getBool(kDevToolsKey, false) || platform::environment(kDevToolsEnv) == "1";
    if (port > 0)
        LogLine(log_, kLogInfo) << "The main window's page can be inspected at http://127.0.0.1:"
                                << port;

    try {
        mainWindow_ = KR_2_2::KrWindow::create(std::move(config));
    } catch (const std::exception& e) {
        viewFailed(std::string("the main window could not be created: ") + e.what());
        return;
    }
    KR_2_2::KrView* mainView = mainWindow_->view();
    RefPtr<KR_2_2::KrWrap> content = KR_2_2::TolvaAppWrap().createWrap();
    mainView->setContentWrap(content);
    mainView->installFonts();
    registerResources(mainView, content);
    mainView->loadContent("index.html");

    // Topics for the interface go through the main view's API root while the window lives.
    std::weak_ptr<KR_2_2::KrApiRoot> root = mainView->apiRoot();
    if (!notifierOverridden_)
        installNotifier([root]() -> RefPtr<RemoteEventDispatcher> { return root.lock(); });

    auto ready = std::make_shared<std::atomic<bool>>(false);
    mainView->ready()->then(
        [this, ready](bool) {
            ready->store(true);
            if (!mainWindow_)
                return;
            const std::uint64_t handle = mainWindow_->nativeHandle();
            mainWindowHandle_.store(handle);
            if (mainWindowReady_)
                mainWindowReady_(handle);
        },
        [this, ready](const PromiseError& e) {
            ready->store(true);
            viewFailed("the main window's web view did not start: " + e.message);
        });
    // A browser that hangs before its page is ready would leave a copy without a window that
    // holds the instance lock, so every later launch would only hand over to it.
    jobs_->submit(whileAlive([this, ready] {
                      if (!ready->load())
                          viewFailed("the main window's web view did not become ready in time");
                  }),
                  kDefaultPoolName, kNoStrandName, kViewReadyLimitMs);
}

void AppController::registerResources(KR_2_2::KrView* view, const RefPtr<KR_2_2::KrWrap>& content) {
    // In the order the interface expects: products, auth, action, media, running
    // applications, preferences, status, the view host. (The API root adds featureFlags, the
    // view dragdrop.)
    const auto root = view->apiRoot();
    root->addResource(makeRef<ProductsResource>(*jobs_));
    root->addResource(makeRef<LoginResource>(
        *jobs_, [this](const std::string& name, LoginResource::Properties props) {
            std::string action = name;
            AppAnalytics::Properties rest;
            for (auto& [key, value] : props) {
                if (key == "action")
                    action = value;
                else
                    rest.emplace_back(key, value);
            }
            submitAnalyticsEvent(name, action, std::move(rest));
        }));
    actions_ = makeRef<ActionResource>(*jobs_);
    actions::registerAll(*actions_, *this);
    root->addResource(actions_);
    root->addResource(makeRef<MediaResource>(content, *jobs_));
    root->addResource(makeRef<RunningApplicationsResource>(*jobs_));
    userPrefs_ = makeRef<PreferenceResource>(&preferences_->clientStore());
    root->addResource(userPrefs_);
    std::weak_ptr<KR_2_2::KrApiRoot> weakRoot = root;
    statusResource_ = makeRef<StatusTrackerResource>(
        statusTracker_.get(),
        [weakRoot](const std::string& type, const json::Value& data) {
            if (auto r = weakRoot.lock())
                r->notifier()->post(type, &data);
        },
        jobs_);
    root->addResource(statusResource_);
    viewHost_ = KR_2_2::NativeViewHost::create(*view);
    root->addResource(makeRef<NativeViewHostResource>(viewHost_, *jobs_));

    // The sign-in view: placed by the page through "cva.login"; the links of its pages
    // (the provider's redirect) run here as launch URLs.
    LoginWindowHost::Hooks hooks;
    std::weak_ptr<LoginFlow> flow = loginFlow_;
    hooks.signInAddress = [flow] {
        auto f = flow.lock();
        return f ? f->newSignInAddress() : std::string();
    };
    hooks.link = [this, life = life_](const std::string& link) {
        std::shared_lock<std::shared_mutex> hold(life->lock);
        if (life->alive)
            handleLaunchUrls({link});
    };
    std::filesystem::path cookies;
    try {
        cookies = KrChromiumUserFolder::custom(LoginWindowHost::kUserFolderName);
    } catch (const std::exception& e) {
        LogLine(log_, kLogWarning) << "The sign-in view keeps no cookies: " << e.what();
    }
    loginHost_ = std::make_shared<LoginWindowHost>(viewHost_, std::move(hooks), cookies);
    root->addResource(
        makeRef<NativeViewHostResource>(loginHost_, *jobs_, LoginWindowHost::kResourceName));
    if (loginFlow_)
        loginFlow_->setHost(loginHost_);
}

void AppController::viewFailed(const std::string& why) {
    // A window closed on purpose (the run is ending) is no failure of the browser.
    if (windowClosing_.load() || runEnding_.exchange(true))
        return;
    LogLine(log_, kLogCritical) << "No window: " << why;
    std::fprintf(stderr, "tolva-app: %s\n", why.c_str());
    // The message waits for the user on a worker; the exit follows it, so the lock of this
    // copy is released and the next launch starts afresh.
    JobManager* jobs = jobs_;
    const bool posted = jobs_->submit(
        [jobs] {
            platform::showMessageBox(kNoWindowText, kAppCaption, platform::MessageBoxIcon::kError);
            jobs->setStopping(true);
            std::fflush(nullptr);
            std::quick_exit(kNoWindowExitCode);
        },
        kDefaultPoolName);
    if (!posted) {
        std::fflush(nullptr);
        std::quick_exit(kNoWindowExitCode);
    }
}

void AppController::bringMainWindowForward() {
    if (mainWindow_)
        mainWindow_->bringToFront();
}

void AppController::windowClosed(KR_2_2::KrWindow* window) {
    if (window != mainWindow_.get())
        return;
    if (loginFlow_)
        loginFlow_->setHost({});
    loginHost_.reset();
    viewHost_.reset();  // its pages go with the main window
    if (!notifierOverridden_)
        installNotifier(nullptr);
    // A finished self-update hands over to its installer now, before the exit job.
    if (selfUpdate_)
        selfUpdate_->launchInstallerIfPrepared();
}

void AppController::windowDestroyed(KR_2_2::KrWindow* window) {
    if (window == mainWindow_.get())
        mainWindowDestroyed();
}

void AppController::windowCloseRequested(KR_2_2::KrWindow* window, RefPtr<Promise<bool>> reply,
                                         const json::Value& params) {
    const json::Value* reason = json::find(params, "reason");
    if (window != mainWindow_.get() || !reason || !reason->IsString() ||
        reason->GetStringLength() == 0) {
        reply->resolve(true);
        return;
    }
    // The question waits for the user; the UI thread must go on meanwhile.
    if (!jobs_->submit(
            [reply] { reply->resolve(platform::askQuestion(kRestartQuestion, kAppCaption)); },
            kDefaultPoolName))
        reply->resolve(false);
}

void AppController::windowResized(KR_2_2::KrWindow* window, int width, int height) {
    if (window == mainWindow_.get())
        notifyResized(width, height);
}

void AppController::windowFocused(KR_2_2::KrWindow* window) {
    if (window == mainWindow_.get() && foreground_.mainWindowFocused(secondsNow()))
        notifyFocus();
}

void AppController::windowBlurred(KR_2_2::KrWindow* window) {
    if (window == mainWindow_.get())
        foreground_.otherWindowFocused(secondsNow());
}

void AppController::notifyFocus() {
    submitAnalyticsEvent(std::string(kAppStateEvent) + "focus", "focus");
    if (RefPtr<RemoteEventDispatcher> notifier = notifier_->current())
        notifier->dispatch(kForegroundTopic, FocusPayload());
}

void AppController::notifyResized(int width, int height) {
    submitAnalyticsEvent(std::string(kAppStateEvent) + "resized", "resized",
                         {{"width", std::to_string(width)}, {"height", std::to_string(height)}});
    if (loginHost_)
        loginHost_->resize(width, height);
}

void AppController::setInterfaceNotifier(Notifier notifier) {
    notifierOverridden_ = true;
    installNotifier(std::move(notifier));
}

void AppController::installNotifier(Notifier notifier) {
    std::lock_guard<std::mutex> guard(notifier_->lock);
    notifier_->get = std::move(notifier);
}

RefPtr<PeriodicTask> AppController::healthCheckTask() const {
    std::lock_guard<std::mutex> guard(healthLock_);
    return healthCheck_;
}

void AppController::startHealthCheck() {
    std::lock_guard<std::mutex> guard(healthLock_);
    if (healthCheck_)
        return;  // once per run
    BraxHealthCheck::Probes probes;
    probes.serviceAvailable = serviceProbe_;
    if (eventStreamProbe_) {
        probes.hasEventStream = eventStreamProbe_;
    } else {
        probes.hasEventStream = [this, life = life_] {
            std::shared_lock<std::shared_mutex> hold(life->lock);
            return life->alive && eventStreamProbe();
        };
    }
    probes.notifier = [cell = notifier_] { return cell->current(); };
    healthCheck_ = BraxHealthCheck::makeTask(std::move(probes), healthCheckSeconds_);
    jobs_->schedule(healthCheck_);
}

void AppController::submitAnalyticsEvent(const std::string& name, const std::string& actionWord,
                                         AppAnalytics::Properties extra) {
    if (!analytics_)
        return;
    AppAnalytics::Properties properties{{"action", actionWord}};
    for (auto& p : extra)
        properties.push_back(std::move(p));
    try {
        analytics_->submitEvent(name, properties);
    } catch (const std::exception& e) {
        LogLine(log_, kLogWarning) << "Analytics event " << name << " failed: " << e.what();
    } catch (...) {
        LogLine(log_, kLogWarning) << "Analytics event " << name << " failed";
    }
}

void AppController::handleLaunchUrls(const LaunchUrlList& urls) {
    const std::string scheme = kLaunchUrlScheme;
    for (const std::string& url : urls) {
        if (url.compare(0, scheme.size(), scheme) != 0)
            continue;
        submitAnalyticsEvent(std::string(kAppRequestEvent) + "launchurl", "launchurl",
                             {{"url", url.substr(0, url.find('?'))}});
    }

    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!clientRunning_) {
            deferredUrls_.insert(deferredUrls_.end(), urls.begin(), urls.end());
            log_->info("Deferring Launch URLs since client isn't running yet");
            return;
        }
        deferredUrls_.clear();
    }
    log_->info("A launch URL was provided");
    runLaunchUrls(urls);
}

void AppController::runLaunchUrls(const LaunchUrlList& urls) {
    for (const std::string& url : urls) {
        try {
            std::unique_ptr<UrlAction> action = urlActions_ ? urlActions_(url) : nullptr;
            if (!action) {
                log_->error("url has invalid params or is not supported");
                continue;
            }
            action->run();
        } catch (const std::exception& e) {
            log_->error(std::string("Url handling ") + e.what());
        } catch (...) {
            log_->error("Url handling ");
        }
    }
}

void AppController::handleClientStartup() {
    clientStartPending_.store(false);
    log_->info("handleClientStartup");
    bool relayReady = false;
    try {
        if (relayInit_)
            relayInit_();
        else
            initializeEventRelay();
        relayReady = true;
        LaunchUrlList deferred;
        {
            // Marking the client running and taking the deferred links happen together, so a
            // link that arrives meanwhile is either taken here or run by handleLaunchUrls.
            std::lock_guard<std::mutex> guard(stateLock_);
            clientRunning_ = true;
            deferred.swap(deferredUrls_);
        }
        if (!deferred.empty())
            runLaunchUrls(deferred);
    } catch (const std::exception& e) {
        LogLine(log_, kLogCritical) << "BraxEventRelay not initialized: '" << e.what() << "'";
    }
    if (!relayReady) {
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            clientRunning_ = false;
        }
        // The page hears at once that the service is missing; the health check tries the
        // client start again every period until the service answers.
        if (RefPtr<RemoteEventDispatcher> notifier = notifier_->current())
            BraxHealthCheck::report(*notifier, false, false, secondsNow());
    }

    // Then, in every case: the service health check (once per run); self-update's check for
    // a completed update; the start banner to the service log, once per process and only once
    // the service has answered.
    startHealthCheck();
    if (selfUpdate_) {
        try {
            selfUpdate_->checkForCompletedUpdate();
        } catch (const std::exception& e) {
            LogLine(log_, kLogError) << "Self-update check failed: " << e.what();
        }
    }
    if (relayReady && !relayInit_)
        sendStartBanner();
}

void AppController::initializeEventRelay() {
    {
        std::lock_guard<std::mutex> guard(relayLock_);
        // A reload runs client start again: the relay that runs keeps running.
        if (relay_)
            return;
    }
    if (!refreshServiceWebConfig())
        throw std::runtime_error("the service does not answer");
    auto relay = std::make_shared<BraxEventStreamRelay>(this, &deploymentManager());
    relay->initialize(dispatcher_);  // throws when the service does not take the listener
    deploymentManager().setEventTarget(dispatcher_, relay->eventStreamRequestId());
    std::lock_guard<std::mutex> guard(relayLock_);
    relay_ = std::move(relay);
}

bool AppController::eventStreamProbe() {
    std::shared_ptr<BraxEventStreamRelay> relay = eventRelay();
    if (!relay) {
        // Client start has not completed (the service was down): try it again on the service
        // strand; one attempt at a time.
        if (!runEnding_.load() && !clientStartPending_.exchange(true) && !submitClientStartup())
            clientStartPending_.store(false);
        return false;
    }
    const bool connected = relay->isConnected();
    if (connected)
        deploymentManager().setEventTarget(dispatcher_, relay->eventStreamRequestId());
    return connected;
}

std::shared_ptr<BraxEventStreamRelay> AppController::eventRelay() const {
    std::lock_guard<std::mutex> guard(relayLock_);
    return relay_;
}

void AppController::sendStartBanner() {
    if (bannerSent_.exchange(true))
        return;
    const AppVersion version = thisBuildVersion();
    const std::string line = "--- Tolva App v" + std::to_string(version.major) + "." +
                             std::to_string(version.minor) + "." + std::to_string(version.bug) +
                             " [" + __DATE__ + "] has started.";
    jobs_->submit(
        [line] {
            BraxServiceClient client;
            client.serviceLog("TAM", line, "info");  // a failure to send is ignored
        },
        kBraxPoolName, kBraxStrandName);
}

BraxServiceWebConfig AppController::serviceWebConfig() const {
    std::lock_guard<std::mutex> guard(configLock_);
    return webConfig_;
}

bool AppController::refreshServiceWebConfig() {
    BraxHandshakeResult handshake;
    std::string failure;
    if (runHandshake(handshake, &failure) != 0) {
        LogLine(log_, kLogWarning) << "No handshake with the service: " << failure;
        return false;
    }
    BraxServiceWebConfig config = BraxServiceWebConfig::fromHandshake(handshake);
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(configLock_);
        changed = config.serviceVariation != webConfig_.serviceVariation;
        webConfig_ = std::move(config);
    }
    if (changed)
        LogLine(log_, kLogInfo) << "Service class: '" << serviceWebConfig().serviceVariation << "'";
    return true;
}

void AppController::reload() {
    submitAnalyticsEvent(std::string(kAppRequestEvent) + "reload", "reload");
    log_->info("Application reload requested");
    jobs_->submit(whileAlive([this] {
                      if (mainWindow_ && mainWindow_->view())
                          mainWindow_->view()->loadContent("index.html");
                  }),
                  kUiPoolName);
}

void AppController::repairService() {
    submitAnalyticsEvent(std::string(kAppRequestEvent) + "repairservice", "repairservice");
    int none = 0;
    if (!repairRequests_.compare_exchange_strong(none, 1)) {
        log_->info("A service repair was already requested in this run");
        return;
    }
    log_->info("Repairing the background service");
    // While the deployer restarts the service, the health check does not probe it; once the
    // repair has ended, it looks again (a repaired service is reported as available).
    BraxServiceClient::setServiceRepairRequested(true);
    RefPtr<HelperToolJob> job;
    try {
        job = deploymentManager().repairService();
    } catch (const std::exception& e) {
        LogLine(log_, kLogError) << "The service repair could not start: " << e.what();
    }
    if (!job || !job->started()) {
        if (job)
            LogLine(log_, kLogError) << "The service repair could not start: " << job->failure();
        BraxServiceClient::setServiceRepairRequested(false);
        return;
    }
    jobs_->submit(
        [job, log = log_] {
            // The deployer's job waits for the deployer; its end is seen here.
            while (job->isSubmitted())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            LogLine(log, job->result() == kJobDone ? kLogInfo : kLogError)
                << "Service repair " << (job->result() == kJobDone ? "done" : "failed");
            BraxServiceClient::setServiceRepairRequested(false);
        },
        kDefaultPoolName);
}

void AppController::loginOAuth2(const std::string& code, const std::string& state) {
    if (loginFlow_)
        loginFlow_->loginOAuth2(code, state);
}

void AppController::loginExternal(const std::string& browserQuery) {
    if (loginFlow_)
        loginFlow_->loginExternal(browserQuery);
}

void AppController::abortLogin() {
    if (loginFlow_)
        loginFlow_->abortLogin();
}

void AppController::abortExternalLogin() {
    if (loginFlow_)
        loginFlow_->abortExternalLogin();
}

void AppController::requestContentInstallation(const std::string& contentIdentifier) {
    log_->info("requestContentInstallation: " + contentIdentifier);
    if (RefPtr<RemoteEventDispatcher> notifier = notifier_->current())
        notifier->dispatch(kInstallRequestTopic, ContentRequestPayload(contentIdentifier));
}

void AppController::notifyAppOpenRequest(const std::string& sourceIdentifier,
                                         const std::string& sourceVersion) {
    submitAnalyticsEvent(
        std::string(kAppRequestEvent) + "openapp", "openapp",
        {{"sourceIdentifier", sourceIdentifier}, {"sourceVersion", sourceVersion}});
    log_->info("notifyAppOpenRequest: '" + sourceIdentifier + " " + sourceVersion + "'");
    if (RefPtr<RemoteEventDispatcher> notifier = notifier_->current())
        notifier->dispatch(kOpenedByTopic, OpenedByPayload(sourceIdentifier, sourceVersion));
}

void AppController::requestShutdown(const std::string& reason) {
    LogLine(log_, kLogInfo) << "The service asks the program to close" +
                                   (reason.empty() ? std::string() : ": " + reason);
    jobs_->submit(whileAlive([this] {
                      if (mainWindow_)
                          mainWindow_->close();
                  }),
                  kUiPoolName);
}

void AppController::reloadInterface() {
    reload();
}

DeploymentManager& AppController::deploymentManager() {
    if (!deployment_)
        deployment_ = &DeploymentManager::instance();
    return *deployment_;
}

bool AppController::runClientStartup(std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const bool posted = jobs_->submit(whileAlive([this, done] {
                                          handleClientStartup();
                                          done->set_value();
                                      }),
                                      kBraxPoolName, kBraxStrandName);
    return posted && finished.wait_for(limit) == std::future_status::ready;
}

bool AppController::submitClientStartup() {
    return jobs_->submit(whileAlive([this] { handleClientStartup(); }), kBraxPoolName,
                         kBraxStrandName);
}

void AppController::endRun() {
    if (runEnding_.load())
        return;
    if (mainWindow_) {
        log_->info("Ending the run: closing the main window and its browser");
        windowClosing_.store(true);
        // Taken out first: the window's own going is then not mistaken for the main window's.
        std::unique_ptr<KR_2_2::KrWindow> window = std::move(mainWindow_);
        viewHost_.reset();
        mainWindowHandle_.store(0);
        if (!notifierOverridden_)
            installNotifier(nullptr);
        window.reset();  // stops the browser, waiting for it to end
    }
    mainWindowDestroyed();
}

void AppController::mainWindowDestroyed() {
    if (runEnding_.exchange(true))
        return;
    log_->info("Main window destroyed, ending the run");
    if (analytics_) {
        try {
            analytics_->endRun();
        } catch (...) {
            // Failing analytics never affects the end of the run.
        }
    }
    // The job manager stops taking work first, so nothing new starts while the process goes
    // down. The process then ends without destroying static objects: other pool threads are
    // still running and may be using them (a static destroyed under a running finish step was
    // seen to crash the exit). Log lines and preference files are already on disk; the
    // standard streams are flushed here.
    JobManager* jobs = jobs_;
    AppPreferences* prefs = preferences_.get();
    jobs_->submit([jobs, prefs] {
        prefs->flush();  // defaults read in the last moments are kept too
        jobs->setStopping(true);
        std::fflush(nullptr);
        std::quick_exit(0);
    });
}

bool AppController::isClientRunning() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return clientRunning_;
}

LaunchUrlList AppController::deferredLaunchUrls() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return deferredUrls_;
}

}  // namespace CV
