// The action handlers against the real background service in a temporary HOME: what each
// reads from its body, what it answers, and which usage event it submits. Links go to a
// stand-in desktop opener (an "xdg-open" first in PATH that records its argument), since no
// desktop runs here.
#include "app/actions/actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_controller.h"
#include "foundation/job_manager.h"
#include "resources/action_resource.h"
#include "servicelink/brax_service_client.h"
#include "tests/app/recording_analytics.h"
#include "tests/resources/action_post.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolva::test::post;

using app_test::RecordingAnalytics;

// Each test gets its own HOME, a recording opener on PATH, a fresh service process, a one-thread
// job pool, an AppController wired to a recording analytics object, and an ActionResource with
// every action registered.
class Actions : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set in the environment before the service process is created below, so that process
        // starts with it.
        home_.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
        // The stand-in desktop opener records what it was given.
        const fs::path bin = home_.path() / "bin";
        fs::create_directories(bin);
        // The script appends its first argument as one line to opened_, so several opens build up
        // in order.
        tolva::test::writeFile(
            bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_.string() + "\"\n");
        // owner_all includes execute permission, which is needed to run the script through PATH.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // bin goes first so this opener is found before any installed one. When PATH is unset, a
        // basic system path follows it instead.
        home_.setEnv("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        // Created only after HOME and PATH are set, so the service process inherits them.
        service_ = std::make_unique<tolva::test::ServiceProcess>();
        // One thread serves the named pool and strand. The controller and the resource are given
        // jobs_ only after this.
        jobs_.createPoolWithStrand(CV::kBraxPoolName, CV::kBraxStrandName, 1);
        app_ = std::make_unique<CV::AppController>(&jobs_);
        app_->setAnalytics(analytics_);
        // A do-nothing initializer, so starting the client sets up no event relay.
        app_->setEventRelayInitializer([] {});
        resource_ = CV::makeRef<CV::ActionResource>(jobs_);
        CV::actions::registerAll(*resource_, *app_);
    }
    // Torn down in reverse of SetUp: the resource and the controller go before the service they
    // talk to, and home_, a member, outlasts all three.
    void TearDown() override {
        resource_.reset();
        app_.reset();
        service_.reset();
    }

    // The links the opener was given so far, in order.
    std::vector<std::string> opened() {
        // Polls up to 20 times, 50 ms apart, about one second, for the file. When no link is
        // expected, the full second passes.
        std::vector<std::string> lines;
        // The opener runs detached: give it a moment to write.
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(50ms);
            if (fs::exists(opened_))
                break;
        }
        std::string text = fs::exists(opened_) ? tolva::test::readFile(opened_) : "";
        // Removing the file makes the next call see only links opened after this one.
        fs::remove(opened_);
        // Splits on newlines. For "a\nb\n", at goes 0, 2, 4, giving "a" and "b", and the trailing
        // newline adds no empty line.
        for (std::size_t at = 0; at < text.size();) {
            const auto nl = text.find('\n', at);
            lines.push_back(text.substr(at, nl - at));
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        return lines;
    }

    // Waits until the service lists the product's version as installed.
    bool waitInstalled(const std::string& id, const std::string& version) {
        // Up to 200 tries, 50 ms apart, about ten seconds, each with a new client. A non-zero
        // listProducts result just counts as not yet.
        for (int i = 0; i < 200; ++i) {
            CV::BraxServiceClient client;
            std::vector<CV::BraxProduct> products;
            if (client.listProducts(products) == 0)
                for (const auto& p : products)
                    if (p.get("identifier") == id && p.get("version") == version &&
                        p.get("install_state") == "installed")
                        return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    tolva::test::TempHome home_;
    fs::path opened_ = home_.path() / "opened.txt";
    std::unique_ptr<tolva::test::ServiceProcess> service_;
    CV::JobManager jobs_;
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    std::unique_ptr<CV::AppController> app_;
    CV::RefPtr<CV::ActionResource> resource_;
};

// Replies and events are compared by prefix, with rfind(x, 0) == 0, since the task id differs from
// run to run.
TEST_F(Actions, InstallReadsItsBodyAndAnswersWithTheServicesTask) {
    struct Case {
        const char* body;
        int status;
        const char* replyStart;
        const char* event;  // "" = none
    } cases[] = {
        {"[1,2]", 400, R"({"message":"Invalid body. Must contain action and item details."})", ""},
        // No item: an empty identifier with "*", which the service refuses; still an event.
        {"{}", 500, R"({"status":500,"message":"An error occurred attempting to install package.")",
         "net.tolva.app-manager.apprequest.install action=install productIdentifier= version=* "
         "taskId=-1 installType="},
        // The criteria of "params" win over the item's.
        {R"({"eventStreamRequestId":7.9,"item":{"identifier":"com.tolva.demo-sketchpad",)"
         R"("version_criteria":"1.0.0.0"},"params":{"versionCriteria":"1.2.0.0"}})",
         200, R"({"status":200,"message":"Successfully submitted install request.","taskId":)",
         "net.tolva.app-manager.apprequest.install action=install "
         "productIdentifier=com.tolva.demo-sketchpad version=1.2.0.0 taskId="},
    };
    for (const auto& c : cases) {
        const auto a = post(*resource_, "install", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body.rfind(c.replyStart, 0), 0u) << a.body;
        // Taking the recorded events each round leaves the next case to see only its own.
        const auto events = analytics_->take();
        if (std::string(c.event).empty()) {
            EXPECT_TRUE(events.empty()) << c.body;
        } else {
            ASSERT_EQ(events.size(), 1u) << c.body;
            EXPECT_EQ(events[0].rfind(c.event, 0), 0u) << events[0];
        }
    }
    // The version the params asked for is the one installed.
    EXPECT_TRUE(waitInstalled("com.tolva.demo-sketchpad", "1.2.0.0"));
}

TEST_F(Actions, UpdateAnswersWithTheInstallWordsAndUninstallNeedsAnItem) {
    ASSERT_EQ(
        post(*resource_, "install",
             R"({"item":{"identifier":"com.tolva.demo-sketchpad","version_criteria":"1.0.0.0"}})")
            .status,
        200);
    ASSERT_TRUE(waitInstalled("com.tolva.demo-sketchpad", "1.0.0.0"));
    // Drops the install's event, so only the update's is compared.
    analytics_->take();
    const auto a = post(*resource_, "update",
                        R"({"type":"minor","item":{"identifier":"com.tolva.demo-sketchpad"}})");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("Successfully submitted install request."), std::string::npos);
    EXPECT_EQ(analytics_->take(),
              (std::vector<std::string>{"net.tolva.app-manager.apprequest.update action=update "
                                        "productIdentifier=com.tolva.demo-sketchpad "
                                        "versionCriteria=* installType=minor"}));
    // The minor update with criteria * ends on 1.2.0.0.
    EXPECT_TRUE(waitInstalled("com.tolva.demo-sketchpad", "1.2.0.0"));

    // The body has an identifier but no item key, which gives 500 with a fixed message.
    const auto u = post(*resource_, "uninstall", R"({"identifier":"x"})");
    EXPECT_EQ(u.status, 500);
    EXPECT_EQ(u.body, R"({"status":500,"message":"missing uninstall item"})");
}

TEST_F(Actions, LinksGoToTheDesktopOnlyWhenTheyAreWebPagesOrOurs) {
    struct Case {
        const char* word;
        const char* body;
        int status;
        const char* reply;
        const char* opened;  // "" = nothing
    } cases[] = {
        {"openurl", R"({"url":"https://tolva.example/a?b=1"})", 200, R"({"accepted":true})",
         "https://tolva.example/a?b=1"},
        {"openurl", R"({"url":"tlapp:///open?x=1"})", 200, R"({"accepted":true})",
         "tlapp://localhost/open?x=1"},
        {"openurl", R"({"url":"no link"})", 200,
         R"({"accepted":false,"error":"not a link: no link"})", ""},
        {"openurl", R"({"url":"smb://host/share"})", 200,
         R"({"accepted":false,"error":"links of this kind are not opened: smb"})", ""},
        {"openurl", R"({"link":"https://x"})", 400, "", ""},
        {"accountsettings", R"({"webDomain":"account.tolva.example/me"})", 200,
         R"({"accepted":true})", "https://account.tolva.example/me"},
    };
    for (const auto& c : cases) {
        const auto a = post(*resource_, c.word, c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, c.reply) << c.body;
        // Called for every case, so each case sees only the links it opened, since opened() clears
        // the file.
        const auto links = opened();
        if (std::string(c.opened).empty())
            EXPECT_TRUE(links.empty()) << c.body;
        else
            EXPECT_EQ(links, (std::vector<std::string>{c.opened})) << c.body;
    }
}

TEST_F(Actions, ManifestsAndPackagesComeFromTheService) {
    struct Case {
        const char* word;
        const char* body;
        int status;
        std::vector<const char*> contains;
    } cases[] = {
        {"releaseNotes",
         R"({"productId":"com.tolva.demo-sketchpad","version":"1.0.0.0","locale":"fr"})",
         200,
         {R"({"url":"https://tolva.example/products/com.tolva.demo-sketchpad/releases/1.0.0.0"})"}},
        {"releaseNotes", R"({"productId":""})", 200, {R"({"url":"https://tolva.example/"})"}},
        {"releaseManifest",
         R"({"productId":"com.tolva.demo-notebook","version":"2.1.0.0"})",
         200,
         {R"("status":"valid")", R"("name":"com.tolva.demo-notebook")", R"("meetsRequirements":)",
          R"("validation":{"hasCuda":)"}},
        {"releaseManifest",
         R"({"productId":"com.tolva.nothing","version":"1.0.0.0"})",
         200,
         {R"({"status":"invalid","reason":"Error communicating with service"})"}},
        {"productPackages",
         R"({"productId":"com.tolva.demo-notebook"})",
         200,
         {R"("status":"valid")", R"("payload":{)", R"("versions":["2.1.0.0"])"}},
        {"installationViability",
         R"({"productId":"com.tolva.demo-notebook","packageUUID":""})",
         200,
         {R"("status":"valid")", R"("viable":true)"}},
        {"productPackages", "[]", 400, {R"("reason":)"}},
    };
    // Each listed fragment must occur somewhere in the reply; their order and the rest of the
    // reply are not checked.
    for (const auto& c : cases) {
        const auto a = post(*resource_, c.word, c.body);
        EXPECT_EQ(a.status, c.status) << c.word << " " << c.body;
        for (const char* part : c.contains)
            EXPECT_NE(a.body.find(part), std::string::npos) << a.body << " lacks " << part;
    }
}

TEST_F(Actions, LaunchInstallerAndCancelReadTheirIds) {
    const fs::path installer = home_.path() / "installer.run";
    tolva::test::writeFile(installer, "x");
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"{}", 400},
        {R"({"pathToInstaller":")" + (home_.path() / "none").string() + R"("})", 404},
        {R"({"identifier":"a.b","pathToInstaller":")" + installer.string() + R"("})", 200},
    };
    // A body without pathToInstaller gives 400, a path to no file gives 404, and an existing file
    // gives 200.
    for (const auto& c : cases)
        EXPECT_EQ(post(*resource_, "launchinstaller", c.body).status, c.status) << c.body;
    analytics_->take();
    // taskId and the members of taskIds are reported together in one event, in body order: 12,
    // then -101 and 13.
    EXPECT_EQ(post(*resource_, "cancel", R"({"taskId":12,"taskIds":[-101,13]})").status, 200);
    EXPECT_EQ(analytics_->take(),
              (std::vector<std::string>{"net.tolva.app-manager.apprequest.canceltask "
                                        "action=canceltask taskId=12,-101,13"}));
}

TEST_F(Actions, AppStartupRepliesWithTheServicesConfigurationAndStartsTheClient) {
    const auto a = post(*resource_, "appstartup", R"({"clientVersion":"9"})");
    EXPECT_EQ(a.status, 200);
    // Only the start of the reply is fixed; the service's configuration fills the rest.
    EXPECT_EQ(a.body.rfind(R"({"accepted":true,"serviceWebConfig":{"endpoint":{"tl":{)", 0), 0u)
        << a.body;
    // The client is not running yet when the reply arrives, so this polls up to 100 times, 50 ms
    // apart, about five seconds.
    for (int i = 0; i < 100 && !app_->isClientRunning(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(app_->isClientRunning());
    // An unknown word is not an action.
    EXPECT_EQ(post(*resource_, "format-disk", "{}").routed, CV::kStatusNotImplemented);
}

}  // namespace
