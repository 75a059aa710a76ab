// The analytics record of a run against the real service: the controller's events reach the
// service's sink between the session's start and end, in order; a user who turned analytics
// off sends nothing at all; and the page's "userprefs" switch ends and reopens the session.
#include "app/support/run_analytics.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "foundation/job_manager.h"
#include "resources/preference_resource.h"
#include "tests/analytics/analytics_sink_reader.h"
#include "tests/resources/action_post.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using CV::CvaAnalyticsPrefs;
using CV::RunAnalytics;
using tolva::test::sinkCalls;

// The common name prefix of the events the tests submit; each submission appends its own suffix.
constexpr const char* kEvent = "net.tolva.app-manager.apprequest.";

class RunAnalyticsTest : public ::testing::Test {
  protected:
    // Each run gets a fresh preferences object and a session for the given service class;
    // production is the default.
    std::shared_ptr<RunAnalytics> makeRun(const std::string& serviceClass = "production") {
        return std::make_shared<RunAnalytics>(impl_, std::make_unique<CvaAnalyticsPrefs>(),
                                              RunAnalytics::applicationSession(serviceClass));
    }
    // PUT /userprefs/<key> with a JSON body, as the page sends it.
    int putPreference(CV::PreferenceResource& resource, const std::string& key,
                      const std::string& body) {
        // The writer fulfils the promise with the status and body, so future.get blocks until the
        // resource has answered.
        std::promise<std::pair<int, std::string>> done;
        auto future = done.get_future();
        {
            auto request = CV::makeRef<CV::ServerRequest>(
                "file://localhost/userprefs/" + key, CV::kMethodPut, body,
                CV::makeRef<tolva::test::RecordingWriter>(std::move(done)));
            request->setRouteIndex(1);
            resource.handle(request);
        }
        // Only the status is returned; the tests check the preference's effect through the sink
        // instead.
        return future.get().first;
    }

    tolva::test::TempHome home_;
    tolva::test::ServiceProcess service_;
    TlAnalytics::TlAnalyticsImpl_TolvaApp impl_;
};

TEST_F(RunAnalyticsTest, TheControllersEventsGoBetweenStartAndEnd) {
    CV::JobManager jobs;
    CV::AppController app(&jobs);
    auto run = makeRun();
    app.setAnalytics(run);
    // An event before the session opened waits for it.
    app.submitAnalyticsEvent(std::string(kEvent) + "reload", "reload");
    run->startRun();
    app.submitAnalyticsEvent(std::string(kEvent) + "openapp", "openapp",
                             {{"sourceIdentifier", "com.tolva.demo"}, {"sourceVersion", "1.0"}});
    app.submitAnalyticsEvent(std::string(kEvent) + "install", "install");
    run->endRun();
    // After the end nothing more goes out.
    app.submitAnalyticsEvent(std::string(kEvent) + "late", "late");
    // settle comes before the sink is read.
    run->settle();

    // The early reload is stored right after startsession and ahead of openapp, and late never
    // appears: events keep their submission order inside the session.
    EXPECT_EQ(
        sinkCalls(),
        (std::vector<std::string>{
            "startsession", "storeevent net.tolva.app-manager.apprequest.reload action=reload",
            "storeevent net.tolva.app-manager.apprequest.openapp action=openapp "
            "sourceIdentifier=com.tolva.demo sourceVersion=1.0",
            "storeevent net.tolva.app-manager.apprequest.install action=install", "endsession"}));
    const auto lines = tolva::test::readAnalyticsSink();
    // The production service class gives buildType production and the fixed build description.
    EXPECT_EQ(lines.front().content.at("buildType").to_str(), "production");
    EXPECT_EQ(lines.front().content.at("buildDescription").to_str(), "Tolva Application Manager");
    EXPECT_EQ(CvaAnalyticsPrefs().runCount(), 1);
}

TEST_F(RunAnalyticsTest, AnotherServiceClassIsAQaBuild) {
    // Any class other than production is reported as buildType qa; staging is the example here.
    auto run = makeRun("staging");
    run->startRun();
    run->endRun();
    const auto lines = tolva::test::readAnalyticsSink();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.front().content.at("buildType").to_str(), "qa");
}

TEST_F(RunAnalyticsTest, AnalyticsTurnedOffSendsNothingAtAll) {
    // The switch is stored as off before the run exists, so nothing is sent from the start.
    CvaAnalyticsPrefs().setDisabled(true);
    CV::JobManager jobs;
    CV::AppController app(&jobs);
    auto run = makeRun();
    app.setAnalytics(run);
    // Following the client store ties the page's preference to the stored switch, which is why the
    // page reads true below.
    run->followConsentSetting(app.preferences().clientStore());
    // The page sees the switch as it is in global.cfg.
    EXPECT_TRUE(app.preferences().clientStore().getBool(CvaAnalyticsPrefs::kDisabledKey, false));
    app.submitAnalyticsEvent(std::string(kEvent) + "reload", "reload");
    run->startRun();
    app.submitAnalyticsEvent(std::string(kEvent) + "install", "install");
    run->settle();
    run->endRun();
    run->stopFollowingConsent();
    // Not even a session start is written, so the sink file is never created; if it exists, its
    // contents are printed on failure.
    EXPECT_FALSE(fs::exists(tolva::test::analyticsSinkFile()))
        << tolva::test::readFile(tolva::test::analyticsSinkFile());
    // The run was still counted.
    EXPECT_EQ(CvaAnalyticsPrefs().runCount(), 1);
}

TEST_F(RunAnalyticsTest, ThePageTurnsAnalyticsOffAndOnThroughUserprefs) {
    CV::Preferences store((home_.path() / "client.json").string(), "client", 1);
    auto resource = CV::makeRef<CV::PreferenceResource>(&store);
    auto run = makeRun();
    run->followConsentSetting(store);
    // Following starts from the enabled state: the key reads false even though the default passed
    // is true.
    EXPECT_FALSE(store.getBool(CvaAnalyticsPrefs::kDisabledKey, true));
    run->startRun();
    run->settle();
    run->submitEvent(std::string(kEvent) + "first", {{"action", "first"}});

    // Turning analytics off through the route ends the open session, so while-off is dropped.
    ASSERT_EQ(putPreference(*resource, CvaAnalyticsPrefs::kDisabledKey, "true"), 200);
    run->settle();
    EXPECT_TRUE(CvaAnalyticsPrefs().disabled()) << "kept in global.cfg";
    run->submitEvent(std::string(kEvent) + "while-off", {{"action", "while-off"}});

    // Turning it on again opens a fresh session, so again lands between a second start and end.
    ASSERT_EQ(putPreference(*resource, CvaAnalyticsPrefs::kDisabledKey, "false"), 200);
    run->settle();
    EXPECT_FALSE(CvaAnalyticsPrefs().disabled());
    run->submitEvent(std::string(kEvent) + "again", {{"action", "again"}});
    run->endRun();
    run->stopFollowingConsent();

    // first belongs to the first session, while-off is absent, and again belongs to the second
    // session.
    EXPECT_EQ(sinkCalls(),
              (std::vector<std::string>{
                  "startsession", "storeevent net.tolva.app-manager.apprequest.first action=first",
                  "endsession", "startsession",
                  "storeevent net.tolva.app-manager.apprequest.again action=again", "endsession"}));
}

}  // namespace
