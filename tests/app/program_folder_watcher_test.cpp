// The program-folder watcher and the controller's runtime services (connectivity status,
// folder activity, the service health check) on real folders and a real job manager.
#include "app/program_folder_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_controller.h"
#include "app/brax_health_check.h"
#include "foundation/connectivity_tracking_strategy.h"
#include "foundation/job_manager.h"
#include "foundation/scheduled_task.h"
#include "foundation/status_tracker.h"
#include "tests/app/recording_view_adapter.h"
#include "tests/app/topic_recorder.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RecordingDispatcher = app_test::TopicRecorder;

// The one topic and payload the watcher posts for any product change; every line seen below is
// compared with it.
constexpr const char* kActivity = "cva.app.applications.folderActivity {\"updated\":true}";

TEST(ProgramFolderWatcher, RecognisesProductFoldersUnderTheWatchedFolders) {
    // isProductPath works on the text alone. The path must lie under a watched folder, and the
    // first name below that folder must be one the code takes as a product identifier. The
    // com.tolva names qualify; ".staging", "Other Tool", the folder itself and a ".." step do not.
    const std::vector<fs::path> folders{"/opt/tolva", "/home/u/.local/share/Tolva/Products"};
    struct Case {
        std::string path;
        bool ours;
    } cases[] = {
        {"/opt/tolva/com.tolva.demo-notebook/2.1.0.0/bin", true},
        {"/opt/tolva/com.tolva.demo-notebook", true},
        {"/home/u/.local/share/Tolva/Products/com.tolva.demo-sketchpad/1.2.0.0", true},
        {"/opt/tolva/.staging/com.tolva.demo-notebook", false},  // not installed yet
        {"/opt/tolva/Other Tool", false},                        // not a product identifier
        {"/opt/tolva", false},
        {"/opt/tolva/../etc/com.tolva.x", false},
        {"/srv/com.tolva.demo-notebook", false},  // outside the watched folders
    };
    for (const auto& c : cases)
        EXPECT_EQ(CV::ProgramFolderWatcher::isProductPath(c.path, folders), c.ours) << c.path;
}

TEST(ProgramFolderWatcher, PostsActivityOfOurProductsOnly) {
    tolva::test::TempHome home;
    const fs::path products = home.path() / "products";
    fs::create_directories(products / "com.tolva.studio");
    fs::create_directories(products / "Other Tool");
    CV::JobManager jobs;
    RecordingDispatcher dispatcher;
    // The dispatcher is lent on each call through borrow, so the watcher never owns it.
    CV::ProgramFolderWatcher watcher(jobs, [&] { return app_test::borrow(dispatcher); });
    // A folder in the list that does not exist does not make start fail.
    ASSERT_TRUE(watcher.start({products, home.path() / "missing"}));

    // The watch is set up on the watcher's thread: write until the first activity shows.
    bool watching = false;
    // Up to 100 writes 50 ms apart, about five seconds, to bridge the time until the watch is in
    // place.
    for (int i = 0; i < 100 && !watching; ++i) {
        tolva::test::writeFile(products / "com.tolva.studio" / "probe", std::to_string(i));
        watching = dispatcher.waitFor(1, 50ms);
    }
    ASSERT_TRUE(watching);
    // Lets activity from the probe writes drain before clearing, so later checks see only new
    // events.
    std::this_thread::sleep_for(100ms);
    dispatcher.clear();

    tolva::test::writeFile(products / "Other Tool" / "file", "x");
    // A fixed wait, since the absence of an event can't be polled for.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(dispatcher.seen().empty());

    // Creating a subfolder counts as activity as well as writing a file.
    fs::create_directories(products / "com.tolva.studio" / "plugins");
    ASSERT_TRUE(dispatcher.waitFor(1, 5s));
    for (const auto& s : dispatcher.seen())
        EXPECT_EQ(s, kActivity);
    watcher.stop();
}

TEST(ProgramFolderWatcher, WatchesAFolderThatAppearsLater) {
    tolva::test::TempHome home;
    const fs::path products = home.path() / "later" / "products";  // the service has not run
    CV::JobManager jobs;
    RecordingDispatcher dispatcher;
    CV::ProgramFolderWatcher watcher(jobs, [&] { return app_test::borrow(dispatcher); });
    ASSERT_TRUE(watcher.start({products}));
    std::this_thread::sleep_for(300ms);
    fs::create_directories(products / "com.tolva.demo-notebook");
    // The look for the folder runs every few seconds; write until the activity shows.
    bool seen = false;
    // Up to 300 tries of 50 ms, about 15 s, which leaves room for several rounds of the periodic
    // look.
    for (int i = 0; i < 300 && !seen; ++i) {
        tolva::test::writeFile(products / "com.tolva.demo-notebook" / "probe", std::to_string(i));
        seen = dispatcher.waitFor(1, 50ms);
    }
    EXPECT_TRUE(seen);
    watcher.stop();
}

class ControllerRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        // The controller runs on the fixture's job manager, and its main window gets a recording
        // view that only logs requests into window_.
        controller_ = std::make_unique<CV::AppController>(&jobs_);
        controller_->setMainViewAdapterFactory(app_test::recordingAdapters(&window_));
        controller_->setInterfaceNotifier([this] { return app_test::borrow(dispatcher_); });
    }
    // Resetting here ends the controller while the home, the dispatcher and the job manager still
    // exist.
    void TearDown() override { controller_.reset(); }

    tolva::test::TempHome home_;
    // The dispatcher outlives the manager, which joins passes still in flight.
    RecordingDispatcher dispatcher_;
    CV::JobManager jobs_;
    std::vector<std::string> window_;  // what the main window's web view was asked
    std::unique_ptr<CV::AppController> controller_;
};

TEST_F(ControllerRuntime, StartTracksInternetAndWatchesTheProductsFolder) {
    const fs::path products = home_.path() / "products";  // TOLVA_PRODUCTS_DIR
    fs::create_directories(products / "com.tolva.render");
    controller_->start();
    ASSERT_NE(controller_->statusTracker(), nullptr);
    // The expected status comes from the same default-route check on this machine, so the test
    // holds with or without a network.
    const auto connected = CV::ConnectivityTrackingStrategyLinux::hasDefaultRoute();
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(controller_->statusTracker()->status("internet"),
              *connected ? CV::kStatusAvailable : CV::kStatusNotAvailable);

    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        tolva::test::writeFile(products / "com.tolva.render" / "probe", std::to_string(i));
        seen = dispatcher_.waitFor(1, 50ms);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(dispatcher_.seen().at(0), kActivity);
}

TEST_F(ControllerRuntime, HealthCheckReportsAStoppedServiceEveryInterval) {
    // The service is down (the real probe against a missing service is exercised by
    // BraxHealthCheck.RepeatsWhileTheServiceIsStopped); the relay has no connection either.
    controller_->setServiceProbe([] { return false; });
    controller_->setEventStreamProbe([] { return false; });
    // A 2-second interval, so two reports arrive well inside the 15-second wait below.
    controller_->setHealthCheckInterval(2.0f);
    // With no program folders, folder activity can't add topics, and every topic seen is a health
    // report.
    controller_->setProgramFolders({});
    controller_->start();
    // start alone does not make the health task; it appears only once the client startup is
    // submitted.
    EXPECT_EQ(controller_->healthCheckTask(), nullptr);
    ASSERT_TRUE(controller_->submitClientStartup());
    ASSERT_TRUE(dispatcher_.waitFor(2, 15s));
    auto task = controller_->healthCheckTask();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->name(), CV::BraxHealthCheck::kTaskName);
    for (const auto& s : dispatcher_.seen())
        EXPECT_NE(s.find("brax.error.service-disconnected {\"eventTime\":"), std::string::npos)
            << s;
    // The first report carries the service state given by the probe set above.
    EXPECT_NE(dispatcher_.seen()[0].find("\"isServiceAvailable\":false"), std::string::npos);
    // A second client start keeps the one task.
    ASSERT_TRUE(controller_->submitClientStartup());
    std::this_thread::sleep_for(200ms);
    // The same task pointer shows that the second startup reused the task instead of adding one.
    EXPECT_EQ(controller_->healthCheckTask(), task);
}

}  // namespace
