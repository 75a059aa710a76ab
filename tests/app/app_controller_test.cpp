#include "app/app_controller.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "tests/app/recording_analytics.h"
#include "tests/app/recording_view_adapter.h"
#include "tests/app/topic_recorder.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using CV::AppController;
using CV::LaunchUrlList;
using tolva::test::TempHome;

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// What ran, in order, and on which pool and strand.
struct Journal {
    std::mutex lock;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard<std::mutex> g(lock);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return entries;
    }
};

class RecordingAction : public CV::UrlAction {
  public:
    RecordingAction(Journal& journal, CV::JobManager& jobs, std::string url)
        : journal_(journal), jobs_(jobs), url_(std::move(url)) {}
    void run() override {
        if (url_.find("fail") != std::string::npos)
            throw std::runtime_error("broken link");
        bool onStrand = jobs_.isCurrentThread(CV::kBraxPoolName, CV::kBraxStrandName);
        journal_.add(url_ + (onStrand ? " @brax" : " @caller"));
    }

  private:
    Journal& journal_;
    CV::JobManager& jobs_;
    std::string url_;
};

using app_test::RecordingAnalytics;

class Controller : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_ = std::make_unique<AppController>(&jobs_);
        controller_->setMainViewAdapterFactory(app_test::recordingAdapters(&window_));
        controller_->setUrlActionFactory(
            [this](const std::string& url) -> std::unique_ptr<CV::UrlAction> {
                if (url.find("unsupported") != std::string::npos)
                    return nullptr;
                return std::make_unique<RecordingAction>(ran_, jobs_, url);
            });
        analytics_ = std::make_shared<RecordingAnalytics>();
        controller_->setAnalytics(analytics_);
        // These cases are about the links; the relay to a real service is the end-to-end
        // tests' part.
        controller_->setEventRelayInitializer([] {});
    }
    void TearDown() override { controller_.reset(); }

    std::string log() const { return tolva::test::readFile(CV::Logger::instance().defaultPath()); }
    // Runs the client start as the interface's start action does, and waits for it: a later
    // job on the same strand runs only after it.
    void startClient() {
        ASSERT_TRUE(controller_->submitClientStartup());
        std::promise<void> done;
        jobs_.submit([&] { done.set_value(); }, CV::kBraxPoolName, CV::kBraxStrandName);
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }

    TempHome home_;
    CV::JobManager jobs_;
    Journal ran_;
    std::shared_ptr<RecordingAnalytics> analytics_;
    std::vector<std::string> window_;  // what the main window's web view was asked
    std::unique_ptr<AppController> controller_;
};

}  // namespace

TEST_F(Controller, IsReachableProcessWideWhileItLives) {
    EXPECT_EQ(AppController::current(), controller_.get());
    controller_.reset();
    EXPECT_EQ(AppController::current(), nullptr);
}

TEST_F(Controller, StartLogsAndReadsTheUpdateFrequency) {
    controller_->start();
    EXPECT_NE(log().find("Starting AppController"), std::string::npos);
    EXPECT_NE(log().find("Service class: 'production'"), std::string::npos);
    EXPECT_EQ(controller_->updateFrequency(), "manually");
    // The default is written back to the client store (with the other defaults of the start,
    // in one save).
    controller_->preferences().flush();
    std::string prefs =
        tolva::test::readFile(home_.path() / ".local/share/Tolva/App Manager/client.prefs");
    EXPECT_NE(prefs.find("cva.updates.frequency"), std::string::npos);
    EXPECT_NE(jobs_.pool(CV::kBraxPoolName), nullptr);
}

TEST_F(Controller, UpdateFrequencyOfTheWrongTypeIsReset) {
    controller_->preferences().clientStore().setBool("cva.updates.frequency", true);
    controller_->start();
    EXPECT_EQ(controller_->updateFrequency(), "manually");
    EXPECT_EQ(controller_->preferences().clientStore().getString("cva.updates.frequency", "x"),
              "manually");

    // A value stored by an earlier run is read at the next start.
    controller_->preferences().clientStore().setString("cva.updates.frequency", "daily");
    controller_.reset();
    controller_ = std::make_unique<AppController>(&jobs_);
    controller_->start();
    EXPECT_EQ(controller_->updateFrequency(), "daily");
}

TEST_F(Controller, UrlsBeforeTheClientStartAreDeferredAndRunOnceInOrderOnTheServiceStrand) {
    controller_->start();
    controller_->handleLaunchUrls({"tlapp://h/open?a=1"});
    controller_->handleLaunchUrls({"tlapp://h/fail", "tlapp://h/install?id=2"});
    EXPECT_EQ(controller_->deferredLaunchUrls(),
              (LaunchUrlList{"tlapp://h/open?a=1", "tlapp://h/fail", "tlapp://h/install?id=2"}));
    EXPECT_EQ(count(log(), "Deferring Launch URLs since client isn't running yet"), 2);
    EXPECT_TRUE(ran_.snapshot().empty());

    startClient();
    EXPECT_TRUE(controller_->isClientRunning());
    EXPECT_TRUE(controller_->deferredLaunchUrls().empty());
    // The failing link is logged and does not stop the one after it.
    EXPECT_EQ(ran_.snapshot(), (std::vector<std::string>{"tlapp://h/open?a=1 @brax",
                                                         "tlapp://h/install?id=2 @brax"}));
    EXPECT_NE(log().find("Url handling broken link"), std::string::npos);

    // A second start report does not run them again.
    startClient();
    EXPECT_EQ(ran_.snapshot().size(), 2u);
}

TEST_F(Controller, UrlsAfterTheClientStartRunAtOnceOnTheCallersThread) {
    controller_->start();
    startClient();
    controller_->handleLaunchUrls({"tlapp://h/unsupported", "tlapp://h/open"});
    EXPECT_EQ(ran_.snapshot(), (std::vector<std::string>{"tlapp://h/open @caller"}));
    EXPECT_NE(log().find("A launch URL was provided"), std::string::npos);
    EXPECT_NE(log().find("[ERR] app: url has invalid params or is not supported"),
              std::string::npos);
}

TEST_F(Controller, LinksRunTheirActionsAndTheInterfaceHearsOfThem) {
    // The controller's own link actions (no factory set).
    controller_->setUrlActionFactory(nullptr);
    app_test::TopicRecorder topics;
    controller_->setInterfaceNotifier([&topics] { return app_test::borrow(topics); });
    controller_->start();
    startClient();
    controller_->handleLaunchUrls({"tlapp://h/install?id=sketch%20pad",
                                   "tlapp://h/open?source=Sketchpad&version=3.1",
                                   "tlapp://h/nothing?id=x", "tlapp://h/install?id="});
    EXPECT_EQ(topics.seen(),
              (std::vector<std::string>{
                  R"(brax.install-content.request {"contentIdentifier":"sketch pad"})",
                  R"(cva.app.opened.by {"sourceIdentifier":"Sketchpad","sourceVersion":"3.1"})"}));
    const std::string text = log();
    EXPECT_NE(text.find("requestContentInstallation: sketch pad"), std::string::npos);
    EXPECT_NE(text.find("url has invalid params or is not supported"), std::string::npos);
    EXPECT_NE(text.find("Url handling URL is missing a content identifier"), std::string::npos);
}

TEST_F(Controller, AFailingRelayLeavesTheClientNotRunningAndTheUrlsDeferred) {
    controller_->setEventRelayInitializer([] { throw std::runtime_error("no service"); });
    controller_->start();
    controller_->handleLaunchUrls({"tlapp://h/open"});
    startClient();
    EXPECT_NE(log().find("[CRT] app: BraxEventRelay not initialized: 'no service'"),
              std::string::npos);
    EXPECT_FALSE(controller_->isClientRunning());
    EXPECT_EQ(controller_->deferredLaunchUrls(), (LaunchUrlList{"tlapp://h/open"}));

    // The next start report, with the relay working, runs them.
    controller_->setEventRelayInitializer([] {});
    startClient();
    EXPECT_TRUE(controller_->isClientRunning());
    EXPECT_EQ(ran_.snapshot(), (std::vector<std::string>{"tlapp://h/open @brax"}));
}

TEST_F(Controller, EachLowerCaseTlappUrlSubmitsALaunchEventCutBeforeItsQuery) {
    analytics_->throwOnSubmit = true;  // failing analytics never affects the operation
    controller_->handleLaunchUrls(
        {"tlapp://h/install?id=secret", "TLAPP://h/open?x=1", "\"tlapp://h/q\"", "tlapp://h/p"});
    EXPECT_EQ(analytics_->snapshot(),
              (std::vector<std::string>{
                  "net.tolva.app-manager.apprequest.launchurl action=launchurl "
                  "url=tlapp://h/install",
                  "net.tolva.app-manager.apprequest.launchurl action=launchurl url=tlapp://h/p"}));
    EXPECT_EQ(controller_->deferredLaunchUrls().size(), 4u);
}

TEST_F(Controller, LinksArrivingWhileTheClientStartsAreNeitherLostNorRunTwice) {
    controller_->start();
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i)
            controller_->handleLaunchUrls({"tlapp://h/" + std::to_string(i)});
    });
    startClient();
    sender.join();
    auto ran = ran_.snapshot();
    ASSERT_EQ(ran.size(), 200u);
    std::set<std::string> unique;
    for (auto& r : ran)
        unique.insert(r.substr(0, r.find(' ')));
    EXPECT_EQ(unique.size(), 200u);
}

TEST(ForegroundWatch, TellsOnlyAfterAnotherWindowAndAtMostEveryFifteenSeconds) {
    CV::ForegroundWatch watch;
    struct Step {
        bool mainWindow;  // else another window came to the front
        std::int64_t at;
        bool told;
    } steps[] = {
        {true, 100, false},   // nothing was in front before: no news
        {false, 110, false},  // another window: the clock starts
        {true, 125, false},   // exactly 15 s later: not yet
        {true, 126, true},    // more than 15 s
        {false, 127, false},  // the stamp is not moved by other windows any more
        {true, 140, false},   // 14 s after the last report
        {true, 142, true},
    };
    for (const auto& s : steps) {
        if (s.mainWindow)
            EXPECT_EQ(watch.mainWindowFocused(s.at), s.told) << s.at;
        else
            watch.otherWindowFocused(s.at);
    }
}

TEST_F(Controller, StartOpensTheMainWindowOnTheInterfacePage) {
    controller_->start();
    ASSERT_NE(controller_->mainWindow(), nullptr);
    auto* window = controller_->mainWindow();
    EXPECT_EQ(window->title(), "Tolva App");
    EXPECT_EQ(window->id(), "cv.app.main.window");
    ASSERT_NE(window->view(), nullptr);
    EXPECT_EQ(window->view()->id(), "main");
    const auto& web = window->view()->config().adapter;
    EXPECT_EQ(web.width, 1000);
    EXPECT_EQ(web.height, 650);
    EXPECT_EQ(web.customFolderName, "corvane_app");
    EXPECT_EQ(window_, (std::vector<std::string>{
                           "navigate http://localhost:8000/content/index.html +id", "show"}));
    // The page's client state record.
    auto state = CV::json::parse(window->view()->config().initialState);
    EXPECT_EQ(CV::json::getInt(state, "majorVersion"), 2023);
    EXPECT_EQ(CV::json::getInt(state, "minorVersion"), 2);
    EXPECT_EQ(CV::json::getInt(state, "bugVersion"), 2);
    EXPECT_EQ(CV::json::getInt(state, "buildVersion"), 7);
    EXPECT_EQ(CV::json::getString(state, "appVersion"), "2023.2.2.7");
    EXPECT_EQ(controller_->mainWindowHandle(), 42u);  // the web view's window id

    controller_->bringMainWindowForward();
    EXPECT_EQ(window_.back(), "front");
}

// Closing with a reason asks the user; without one (and for other windows) it just closes.
// Here there is no display to ask on, so the answer is no.
TEST_F(Controller, ACloseWithAReasonAsksTheUser) {
    home_.setEnv("DISPLAY", "");
    home_.setEnv("WAYLAND_DISPLAY", "");
    controller_->start();
    auto ask = [&](KR_2_2::KrWindow* window, const std::string& params) {
        auto reply = CV::makeRef<CV::Promise<bool>>();
        controller_->windowCloseRequested(window, reply, CV::json::parse(params));
        EXPECT_TRUE(reply->waitFor(10000)) << params;
        return reply->value().value_or(true);
    };
    KR_2_2::KrWindow* main = controller_->mainWindow();
    EXPECT_TRUE(ask(main, "{}"));
    EXPECT_TRUE(ask(main, "{\"reason\":\"\"}"));
    EXPECT_FALSE(ask(main, "{\"reason\":\"update\"}"));
    EXPECT_TRUE(ask(nullptr, "{\"reason\":\"update\"}"));  // not the main window
}

// Focus reports reach analytics (and the interface) only under the watch's rule; a resize
// is always reported with its size.
TEST_F(Controller, FocusAndResizeOfTheMainWindow) {
    controller_->start();
    KR_2_2::KrWindow* main = controller_->mainWindow();
    controller_->windowFocused(main);  // nothing else was in front yet
    controller_->windowResized(main, 1200, 800);
    controller_->windowResized(nullptr, 1, 1);  // another window: ignored
    auto events = analytics_->snapshot();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.find(".focus") != e.npos; }),
              0);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "net.tolva.app-manager.appState.resized action=resized width=1200 "
                        "height=800"),
              events.end());
    controller_->notifyFocus();
    events = analytics_->snapshot();
    EXPECT_EQ(events.back(), "net.tolva.app-manager.appState.focus action=focus");
}
