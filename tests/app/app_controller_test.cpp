#include "app/app_controller.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "tests/app/recording_view_adapter.h"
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

class RecordingAnalytics : public CV::AppAnalytics {
  public:
    void submitEvent(const std::string& name, const Properties& properties) override {
        std::string line = name;
        for (const auto& [k, v] : properties)
            line += " " + k + "=" + v;
        journal.add(line);
        if (throwOnSubmit)
            throw std::runtime_error("analytics down");
    }
    void endRun() override { journal.add("endRun"); }
    Journal journal;
    bool throwOnSubmit = false;
};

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
    // The default is written back to the client store.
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

TEST_F(Controller, WithoutLinkActionsEveryUrlIsReportedUnsupported) {
    controller_->setUrlActionFactory(nullptr);
    controller_->start();
    startClient();
    controller_->handleLaunchUrls({"tlapp://h/open"});
    EXPECT_NE(log().find("url has invalid params or is not supported"), std::string::npos);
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
    EXPECT_EQ(analytics_->journal.snapshot(),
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
