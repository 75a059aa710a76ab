// Self-update against the real background service in a temporary HOME: the "selfupdate"
// route (forwarding and FINISH), the installer started when the main window closes (only a
// verified one), and the announcement of a completed update at client start. The feed's
// installer here is a small script that records how it was started; the demo feed's real
// installer is run by the last case.
#include "app/selfupdate/corvane_app_self_update_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_controller.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "foundation/preferences.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "resources/action_resource.h"
#include "tests/app/recording_analytics.h"
#include "tests/app/recording_view_adapter.h"
#include "tests/resources/action_post.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using CV::CorvaneAppSelfUpdateController;
using Launch = CorvaneAppSelfUpdateController::Launch;
using tolva::test::post;

// Hashes the file with the sha256sum tool and keeps the first 64 characters, the hexadecimal
// digest. Returns an empty string when the tool fails or can't run.
std::string sha256Of(const fs::path& file) {
    const auto r = platform::runAndCapture({"sha256sum", file.string()});
    return r && r->exitCode == 0 ? r->output.substr(0, 64) : std::string();
}

// Topics the interface was sent, as "<topic> <payload>".
struct Topics : CV::RemoteEventDispatcher {
    // Guarded because the dispatch lambda runs on whichever thread posts a topic.
    std::mutex lock;
    std::vector<std::string> seen;
    // Each payload is serialized into a JSON object and stored as "<topic> <json>".
    Dispatch eventDispatcher() override {
        return [this](const std::string& topic, const CV::Serializable& payload) {
            CV::json::Document doc(rapidjson::kObjectType);
            payload.serialize(doc, doc.GetAllocator());
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(topic + " " + CV::json::write(doc));
        };
    }
    // Returns the topics so far and empties the list, so each check sees only what came after the
    // previous take.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(seen, {});
    }
};

class SelfUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        // The feed folder is put in the environment before the service process starts, so the
        // service finds this test's feed.
        home_.setEnv("TOLVA_SERVICE_UPDATE_FEED_DIR", feed_.string());
        fs::create_directories(feed_);
        service_ = std::make_unique<tolva::test::ServiceProcess>();
        // A one-thread pool with its strand under the Brax names, created before the controller is
        // built.
        jobs_.createPoolWithStrand(CV::kBraxPoolName, CV::kBraxStrandName, 1);
        app_ = std::make_unique<CV::AppController>(&jobs_);
        app_->setAnalytics(analytics_);
        // The event relay starts as a no-op, so the tests need no relay connection.
        app_->setEventRelayInitializer([] {});
        app_->setInterfaceNotifier([this] { return app_test::borrow(topics_); });
    }
    void TearDown() override {
        app_.reset();
        service_.reset();
    }

    // Reads the whole shared log file. Tests note its size before an action and search only the
    // text after it.
    std::string log() const { return tolva::test::readFile(CV::Logger::instance().defaultPath()); }

    // A feed whose installer records its working folder and arguments in ran_; digest is
    // the one update.json claims ("" = the installer's true digest).
    fs::path prepareFeed(const std::string& digest = "") {
        // The installer is a shell script that writes its working folder and then each argument,
        // one per line, into ran_.
        const fs::path installer = feed_ / "tolva-app-setup.bin";
        tolva::test::writeFile(
            installer, "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > \"" + ran_.string() + "\"\n");
        // owner_all makes the script executable for the test user.
        fs::permissions(installer, fs::perms::owner_all);
        // update.json names the version, the installer file and a digest. A digest given by the
        // caller replaces the real one, so a mismatch can be set up.
        tolva::test::writeFile(feed_ / "update.json",
                               R"({"version":"2023.2.2.8","installer":"tolva-app-setup.bin",)"
                               R"("sha256":")" +
                                   (digest.empty() ? sha256Of(installer) : digest) + "\"}");
        return installer;
    }
    // What the installer recorded (waits a moment for it), "" when it did not run.
    std::string ran(std::chrono::milliseconds wait = 2s) {
        // Polls every 20 ms until ran_ exists and is not empty, so a file that was created but not
        // yet written is not read as a result.
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(ran_) && !tolva::test::readFile(ran_).empty())
                return tolva::test::readFile(ran_);
            std::this_thread::sleep_for(20ms);
        }
        return "";
    }
    // The record of a correct start: the working folder SelfUpdate under the preferences folder,
    // then --install-dir with the running program's folder, then --wait-for-pid with this test
    // process's pid.
    std::string expectedRun() const {
        return (app_->preferences().folder() / "SelfUpdate").string() +
               "\n--install-dir=" + platform::KnownFolders::executableDir().string() +
               "\n--wait-for-pid=" + std::to_string(::getpid()) + "\n";
    }

    tolva::test::TempHome home_;
    // feed_ and ran_ are built from home_, so they must stay declared after it.
    fs::path feed_ = home_.path() / "feed";
    fs::path ran_ = home_.path() / "installer-ran.txt";
    std::unique_ptr<tolva::test::ServiceProcess> service_;
    CV::JobManager jobs_;
    std::shared_ptr<app_test::RecordingAnalytics> analytics_ =
        std::make_shared<app_test::RecordingAnalytics>();
    Topics topics_;
    std::unique_ptr<CV::AppController> app_;
};

TEST_F(SelfUpdate, TheRouteForwardsTheFourMethodsAndRefusesAnythingElse) {
    prepareFeed();
    CorvaneAppSelfUpdateController selfUpdate(*app_);
    auto resource = CV::makeRef<CV::ActionResource>(jobs_);
    resource->addAction("selfupdate", selfUpdate.createResource());
    // The route's fixed 400 reply for a body it does not forward to the service.
    const std::string invalid =
        R"({"message":"Invalid body. Must contain action and item details."})";
    struct Case {
        const char* body;
        int status;
        const char* runRequested;  // the service's mark in the reply; "" = not a service reply
    } cases[] = {
        {R"({"type":"GET"})", 200, "false"},
        {R"({"type":"POST"})", 200, "true"},
        {R"({"type":"PUT"})", 200, "true"},
        {R"({"type":"DELETE"})", 200, "false"},
        {R"({"type":"FIN"})", 400, ""},
        {R"({"type":7})", 400, ""},
        {"{}", 400, ""},
        {"[1]", 400, ""},
    };
    // Each body goes through the route. GET, POST, PUT and DELETE get the service's reply;
    // anything else gets the invalid message.
    for (const auto& c : cases) {
        const auto a = post(*resource, "selfupdate", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        // An empty runRequested marks a case that the route refuses by itself.
        if (std::string(c.runRequested).empty()) {
            EXPECT_EQ(a.body, invalid) << c.body;
            continue;
        }
        // The service's reply text, unchanged.
        EXPECT_NE(a.body.find(R"("updatePrepared":true)"), std::string::npos) << a.body;
        // POST and PUT mark the update to run; GET and DELETE leave runRequested false.
        EXPECT_NE(a.body.find(std::string(R"("runRequested":)") + c.runRequested),
                  std::string::npos)
            << c.body << " " << a.body;
    }
    // The service's refusal reaches the page in its own words: nothing prepared, POST is
    // refused (the service link does not count that status as a failure).
    fs::remove(feed_ / "update.json");
    const auto refused = post(*resource, "selfupdate", R"({"type":"POST"})");
    EXPECT_NE(refused.body.find("no self-update is prepared"), std::string::npos) << refused.body;
    // A service that cannot be reached is 503.
    service_.reset();
    const auto missing = post(*resource, "selfupdate", R"({"type":"GET"})");
    EXPECT_EQ(missing.status, 503) << missing.body;
    // rfind at position 0 checks that the body starts with this prefix; the reason that follows
    // varies.
    EXPECT_EQ(missing.body.rfind(R"({"message":"The self-update request failed.","reason":)", 0),
              0u)
        << missing.body;
}

TEST_F(SelfUpdate, FinishThenClosingStartsOnlyAnInstallerWhoseDigestMatches) {
    struct Case {
        const char* label;
        bool describe;        // update.json exists
        bool rightDigest;     // it gives the installer's digest
        bool changedLater;    // the installer changes after FINISH
        bool installOnClose;  // what FINISH answers
        Launch launch;
    } cases[] = {
        {"nothing prepared", false, true, false, false, Launch::kNothingPrepared},
        {"digest does not match", true, false, false, false, Launch::kNothingPrepared},
        {"prepared", true, true, false, true, Launch::kStarted},
        {"changed after the service checked it", true, true, true, true, Launch::kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts with an empty feed and no installer record left from the case before.
        fs::remove_all(feed_);
        fs::create_directories(feed_);
        fs::remove(ran_);
        fs::path installer;
        if (c.describe)
            installer = prepareFeed(c.rightDigest ? "" : std::string(64, 'a'));
        CorvaneAppSelfUpdateController selfUpdate(*app_);
        auto resource = CV::makeRef<CV::ActionResource>(jobs_);
        resource->addAction("selfupdate", selfUpdate.createResource());
        // Drops earlier events so that only this case's launch event is counted.
        analytics_->take();
        const std::size_t logBefore = log().size();

        // FINISH answers 200 whether or not an update is prepared; the body tells the two apart.
        const auto a = post(*resource, "selfupdate", R"({"type":"FINISH"})");
        EXPECT_EQ(a.status, 200) << a.body;
        const std::string logged = log().substr(logBefore);
        EXPECT_NE(logged.find("SelfUpdate: User asked to finish a self-update"), std::string::npos);
        if (c.installOnClose) {
            EXPECT_EQ(a.body, R"({"updatePrepared":true,"installOnClose":true,)"
                              R"("version":"2023.2.2.8","message":)"
                              R"("The update is installed when the Tolva App closes."})");
            // The controller remembers the installer path only when the service reported the
            // update as prepared.
            EXPECT_EQ(selfUpdate.installerPath(), installer.string());
            EXPECT_TRUE(fs::exists(feed_ / "run-requested")) << "the service marked it to run";
        } else {
            EXPECT_EQ(a.body, R"({"updatePrepared":false,"installOnClose":false,)"
                              R"("message":"No self-update is available right now."})");
            EXPECT_NE(logged.find("SelfUpdate: No self-update is available right now."),
                      std::string::npos);
            EXPECT_EQ(selfUpdate.installerPath(), "");
        }
        if (c.changedLater) {
            // Appending after FINISH changes the file's digest, which the launch must catch.
            std::ofstream(installer, std::ios::app) << "echo more\n";
        }

        // The launch checks the installer's SHA-256 again, so an installer changed after FINISH
        // gives kRefused instead of kStarted.
        EXPECT_EQ(selfUpdate.launchInstallerIfPrepared(), c.launch);
        // A started installer gets 5 s to write its record; otherwise 500 ms is enough to show it
        // did not run.
        const std::string run = ran(c.launch == Launch::kStarted ? 5s : 500ms);
        EXPECT_EQ(run, c.launch == Launch::kStarted ? expectedRun() : "");
        const std::string afterLaunch = log().substr(logBefore);
        const auto events = analytics_->take();
        // With nothing prepared there is no launch line and no event. A refused launch still logs
        // the attempt and sends the launch event.
        if (c.launch == Launch::kNothingPrepared) {
            EXPECT_EQ(afterLaunch.find("Launching self-update installer"), std::string::npos);
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_NE(afterLaunch.find("Launching self-update installer at " + installer.string()),
                      std::string::npos);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0],
                      "net.tolva.app-manager.selfupdate.launchselfupdateinstaller "
                      "action=launchselfupdateinstaller");
        }
        if (c.launch == Launch::kRefused) {
            EXPECT_NE(afterLaunch.find("The self-update installer was not started: its SHA-256"),
                      std::string::npos);
        }
        // One launch per finished update.
        EXPECT_EQ(selfUpdate.launchInstallerIfPrepared(), Launch::kNothingPrepared);
    }
}

TEST_F(SelfUpdate, FinishWithoutTheServiceRemembersNothing) {
    prepareFeed();
    // The feed is ready, but the service is gone, so FINISH can't be confirmed.
    service_.reset();
    CorvaneAppSelfUpdateController selfUpdate(*app_);
    auto resource = CV::makeRef<CV::ActionResource>(jobs_);
    resource->addAction("selfupdate", selfUpdate.createResource());
    const auto a = post(*resource, "selfupdate", R"({"type":"FINISH"})");
    // The route answers 503, and the body still says installOnClose is false.
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_NE(a.body.find(R"("installOnClose":false)"), std::string::npos) << a.body;
    // Nothing is remembered, so the launch finds nothing prepared and the installer never runs.
    EXPECT_EQ(selfUpdate.installerPath(), "");
    EXPECT_EQ(selfUpdate.launchInstallerIfPrepared(), Launch::kNothingPrepared);
    EXPECT_EQ(ran(300ms), "");
}

TEST_F(SelfUpdate, AChangedVersionIsAnnouncedOnceAndTheRecordKeptUpToDate) {
    const std::string current = R"({"major":2023,"minor":2,"bug":2,"build":7})";
    struct Case {
        const char* label;
        const char* stored;  // JSON of the stored preference, "" = absent
        bool announced;
    } cases[] = {
        {"first start", "", false},
        {"same build", R"({"major":2023,"minor":2,"bug":2,"build":7})", false},
        {"an older build", R"({"major":2023,"minor":2,"bug":2,"build":6})", true},
        {"a record without its build", R"({"major":2022,"minor":1,"bug":0})", false},
        {"not a record", "", false},
    };
    CorvaneAppSelfUpdateController selfUpdate(*app_);
    CV::Preferences& store = app_->preferences().clientStore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the stored record before each case.
        store.setEntry(CorvaneAppSelfUpdateController::kLastRunKey, nullptr);
        // A plain string where an object is expected counts as no record. It is not announced, and
        // it is replaced with the current record.
        if (std::string(c.label) == "not a record") {
            store.setString(CorvaneAppSelfUpdateController::kLastRunKey, "2023.2.2.6");
        } else if (*c.stored) {
            CV::json::Document doc;
            doc.Parse(c.stored);
            store.setObject(CorvaneAppSelfUpdateController::kLastRunKey, doc);
        }
        analytics_->take();
        const std::size_t logBefore = log().size();
        selfUpdate.checkForCompletedUpdate();
        const std::string logged = log().substr(logBefore);
        // Only the older build is announced. The payload pairs the current record with the stored
        // one, the log spells both as dotted versions, and one updatecomplete event carries them.
        if (c.announced) {
            EXPECT_EQ(topics_.take(),
                      std::vector<std::string>{"cva.version.update.found {\"version\":" + current +
                                               ",\"priorVersion\":" + c.stored + "}"});
            EXPECT_NE(
                logged.find("[INF] SelfUpdate: App was updated from v2023.2.2.6 to v2023.2.2.7"),
                std::string::npos)
                << logged;
            EXPECT_EQ(analytics_->take(),
                      std::vector<std::string>{"net.tolva.app-manager.selfupdate.updatecomplete "
                                               "action=updatecomplete fromVersion=2023.2.2.6 "
                                               "toVersion=2023.2.2.7"});
        } else {
            EXPECT_TRUE(topics_.take().empty());
            EXPECT_EQ(logged.find("App was updated"), std::string::npos);
            EXPECT_TRUE(analytics_->take().empty());
        }
        // In every case the stored record ends up as the current version, whatever was stored
        // before.
        const CV::json::Document record =
            store.getObject(CorvaneAppSelfUpdateController::kLastRunKey, CV::Presence::kMustExist,
                            CV::json::Value(rapidjson::kObjectType));
        EXPECT_EQ(CV::json::write(record), current);
        // The next start announces nothing.
        selfUpdate.checkForCompletedUpdate();
        EXPECT_TRUE(topics_.take().empty());
    }
}

// The hand-over in the started controller: the route is on the action resource, client start
// announces, and the main window closing starts the prepared installer.
TEST_F(SelfUpdate, TheControllerWiresTheRouteTheCheckAndTheHandOver) {
    prepareFeed();
    std::vector<std::string> window;
    app_->setMainViewAdapterFactory(app_test::recordingAdapters(&window));
    CV::json::Document older;
    older.Parse(R"({"major":2023,"minor":2,"bug":2,"build":6})");
    // An older stored build makes client startup announce an update.
    app_->preferences().clientStore().setObject(CorvaneAppSelfUpdateController::kLastRunKey, older);
    app_->start();
    ASSERT_NE(app_->selfUpdate(), nullptr);
    ASSERT_TRUE(app_->runClientStartup(10s));
    const auto topics = topics_.take();
    ASSERT_EQ(topics.size(), 1u);
    // rfind at position 0 is a prefix check on the topic name.
    EXPECT_EQ(topics[0].rfind("cva.version.update.found ", 0), 0u) << topics[0];

    const auto a = post(*app_->actionResource(), "selfupdate", R"({"type":"FINISH"})");
    EXPECT_NE(a.body.find(R"("installOnClose":true)"), std::string::npos) << a.body;
    ASSERT_NE(app_->mainWindow(), nullptr);
    // Closing the main window starts the installer that FINISH prepared.
    app_->windowClosed(app_->mainWindow());
    EXPECT_EQ(ran(5s), expectedRun());
}

// The demo feed's real installer: it replaces the program of a manager installation once the
// manager (here a stand-in process) has ended, and touches nothing that is not one.
TEST(DemoUpdateFeed, ItsInstallerReplacesTheProgramOnlyAfterTheManagerEnded) {
    tolva::test::TempHome home;
    const fs::path feed = TOLVA_TEST_UPDATE_FEED;
    const std::string description = tolva::test::readFile(feed / "update.json");
    const fs::path setup = feed / "tolva-app-setup.bin";
    // The feed's update.json must carry the true digest of its installer, in its spaced JSON form.
    ASSERT_NE(description.find("\"sha256\": \"" + sha256Of(setup) + "\""), std::string::npos)
        << description;
    const fs::path program = fs::path(TOLVA_TEST_BUILD_DIR) / "app" / "tolva-app";

    const fs::path install = home.path() / "install";
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(install);
    fs::create_directories(elsewhere);
    tolva::test::writeFile(install / "tolva-app", "the earlier program");
    tolva::test::writeFile(elsewhere / "notes.txt", "not an installation");

    // Not an installation: nothing is written.
    auto refused = platform::runAndCapture({setup.string(), "--install-dir=" + elsewhere.string()});
    ASSERT_TRUE(refused);
    // Exit code 2 and no program written, because the folder holds no tolva-app.
    EXPECT_EQ(refused->exitCode, 2);
    EXPECT_FALSE(fs::exists(elsewhere / "tolva-app"));

    // A one-second sleep process plays the running manager; its pid is passed to the installer to
    // wait on.
    tolva::test::ChildProcess manager({"/bin/sleep", "1"}, "manager");
    const auto started = std::chrono::steady_clock::now();
    auto done = platform::runAndCapture({setup.string(), "--install-dir=" + install.string(),
                                         "--wait-for-pid=" + std::to_string(manager.pid())},
                                        30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    // At least 900 ms shows that the installer waited for the one-second process instead of
    // replacing the program at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "it waited for the manager";
    // The installed file has the same digest as the program built in this tree.
    EXPECT_EQ(sha256Of(install / "tolva-app"), sha256Of(program));
    EXPECT_EQ(fs::status(install / "tolva-app").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // Exactly one entry is left in the folder: the program.
    EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1)
        << "no temporary file is left";
}

}  // namespace
