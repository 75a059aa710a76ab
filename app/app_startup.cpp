#include "app/app_startup.h"

#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "app/app_controller.h"
#include "app/support/run_analytics.h"
#include "app/url_schemes.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "platform/instance_lock.h"
#include "platform/instance_window_table.h"
#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "platform/termination_signals.h"
#include "platform/url_hand_over.h"

namespace fs = std::filesystem;
using platform::HandOverRecord;
using platform::UrlHandOver;

namespace CV {
namespace {

// How long the listener waits for the main thread to take a handed-over record before it
// answers the other copy anyway.
constexpr auto kHandOverHandlingLimit = std::chrono::seconds(30);

std::string userKeyName(std::string name) {
    for (char& c : name)
        if (c == '\\')
            c = '_';
    return name;
}

bool newerServiceInstalled() {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(newerServiceDatabasePath(), ec);
    // A failed status query counts as "does not exist".
    return !ec && st.type() != fs::file_type::not_found;
}

// A record from a second copy of the same user: the running copy comes forward and runs the
// URL it carries. Called on the listener's thread; the work is done on the main thread and
// the other copy is answered once it is done.
void receiveHandOver(JobManager& jobs, LoggingComponent* log, const HandOverRecord& record) {
    std::optional<std::string> url = UrlHandOver::urlFromRecord(record);
    if (url)
        LogLine(log, kLogInfo) << "Launch URL handed over by another copy (" << url->size()
                               << " bytes)";
    else
        log->info("Another copy asked the application to come forward");

    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    bool posted = jobs.submit(
        [done, url] {
            // Every record brings the window forward (restoring it when minimized); a URL
            // is then run as a launch URL.
            if (AppController* controller = AppController::current()) {
                controller->bringMainWindowForward();
                if (url)
                    controller->handleLaunchUrls({*url});
            }
            done->set_value();
        },
        kUiPoolName);
    // A job that is dropped unrun releases the promise, which ends the wait at once.
    done.reset();
    if (posted)
        finished.wait_for(kHandOverHandlingLimit);
}

int runSecondCopy(const LaunchUrlList& urls) {
    const fs::path socket = UrlHandOver::socketPath();
    const HandOverRecord comeForward{kBringForwardRecordKind, {}};
    if (urls.empty()) {
        // One line on standard error, so that a start from a terminal does not end silently.
        switch (UrlHandOver::send(socket, comeForward)) {
            case UrlHandOver::SendResult::kDelivered:
                std::cerr << "tolva-app: already running: brought its window forward" << std::endl;
                break;
            case UrlHandOver::SendResult::kNoRunningCopy:
                std::cerr
                    << "tolva-app: another copy holds the instance lock but does not listen on "
                    << socket.string() << std::endl;
                break;
            case UrlHandOver::SendResult::kFailed:
                std::cerr << "tolva-app: another copy is running but did not answer on "
                          << socket.string() << std::endl;
                break;
        }
        return kDeclinedExitCode;
    }
    try {
        std::optional<HandOverRecord> record = UrlHandOver::makeUrlRecord(urls.front());
        if (!record) {
            // Too long for the record: the running copy still comes forward.
            UrlHandOver::send(socket, comeForward);
            throw std::runtime_error(kHandOverTooLong);
        }
        // With no running copy listening there is nobody to hand the URL to: nothing is
        // forwarded, as when no running window is found.
        const auto sent = UrlHandOver::send(socket, *record);
        if (sent == UrlHandOver::SendResult::kFailed)
            throw std::runtime_error("the running copy did not take the URL");
        std::cerr << (sent == UrlHandOver::SendResult::kDelivered
                          ? "tolva-app: link handed to the running copy"
                          : "tolva-app: another copy holds the instance lock but does not listen "
                            "on " +
                                socket.string() + "; the link was not handed over")
                  << std::endl;
    } catch (const std::exception& e) {
        Logger::instance().getComponent("app")->error(e.what());
        platform::showMessageBox(kHandOverFailedText, kAppCaption, platform::MessageBoxIcon::kNone);
    }
    return kDeclinedExitCode;
}

// The analytics record of this run, following the user's switch in global.cfg (and the
// page's view of it in the client store); null when the settings cannot be read, and the run
// then goes without analytics.
std::shared_ptr<RunAnalytics> makeRunAnalytics(AppController& controller, LoggingComponent* log) {
    try {
        auto analytics = std::make_shared<RunAnalytics>(
            TlAnalytics::TlAnalyticsImpl_TolvaApp::instance(),
            std::make_unique<CvaAnalyticsPrefs>(),
            RunAnalytics::applicationSession(controller.serviceClass()));
        analytics->followConsentSetting(controller.preferences().clientStore());
        return analytics;
    } catch (const std::exception& e) {
        log->error(std::string("Analytics unavailable: ") + e.what());
        return nullptr;
    }
}

int runFirstCopy(const std::string& user, const LaunchUrlList& urls, platform::InstanceLock& lock) {
    registerUrlSchemes(platform::KnownFolders::executablePath().string());

    // A request to end the program takes the path of a closed main window, on the main
    // thread as the window's destruction would.
    platform::TerminationSignals::install([](int) {
        JobManager::instance().submit(
            [] {
                if (AppController* controller = AppController::current())
                    controller->endRun();
            },
            kUiPoolName);
    });

    auto controller = std::make_unique<AppController>();
    LoggingComponent* log = Logger::instance().getComponent("app");
    JobManager& jobs = controller->jobManager();
    jobs.createUiWindow();  // this thread runs "pool.ui"

    // Records handed over while start runs wait in "pool.ui" until the main loop takes them,
    // after start and after this copy's own launch URL.
    std::string error;
    auto listener = UrlHandOver::Listener::start(
        UrlHandOver::socketPath(),
        [&jobs, log](const HandOverRecord& record) { receiveHandOver(jobs, log, record); }, &error);
    if (!listener)
        log->error("No hand-over from other copies: " + error);

    // The main window is registered once its web view has a window, shortly after start.
    platform::InstanceWindowTable windows;
    controller->setMainWindowReadyHandler([&windows, name = userKeyName(user)](std::uint64_t id) {
        if (id != 0)
            windows.registerWindow(name, id);
    });
    std::shared_ptr<RunAnalytics> analytics = makeRunAnalytics(*controller, log);
    controller->setAnalytics(analytics);
    controller->start();
    // The session opens in the background; events of the start wait for it.
    if (analytics)
        analytics->startRun();

    if (!urls.empty())
        controller->handleLaunchUrls(urls);

    // Which window is in front is reported by the main window's page (focus and blur).

    jobs.uiPool().run();

    // The loop ended before the main window was destroyed: shut down in order.
    if (listener)
        listener->stop();
    // The client store goes with the controller: stop following it first.
    if (analytics)
        analytics->stopFollowingConsent();
    analytics.reset();
    controller.reset();
    lock.release();
    return 0;
}

}  // namespace

std::string buildInstanceKey(const std::string& userName) {
    return std::string(kInstanceKeyPrefix) + "-" + userKeyName(userName);
}

fs::path newerServiceDatabasePath() {
    return platform::KnownFolders::commonData() / "Tolva" / ".service" / "products.db";
}

int runApplication(int argc, const char* const* argv) {
    LaunchUrlList urls = readLaunchUrls(argumentText(argc, argv));

    std::optional<std::string> user = platform::currentUserName();
    if (!user)
        throw std::runtime_error(kInvalidUserName);
    const std::string key = buildInstanceKey(*user);

    // Checked before the lock, so a second copy declines too.
    if (newerServiceInstalled()) {
        platform::showMessageBox(kIncompatibleText, kAppCaption, platform::MessageBoxIcon::kError);
        return kDeclinedExitCode;
    }

    platform::InstanceLock lock(key);
    if (lock.state() == platform::InstanceLock::State::kAlreadyHeld)
        return runSecondCopy(urls);
    return runFirstCopy(*user, urls, lock);
}

}  // namespace CV
