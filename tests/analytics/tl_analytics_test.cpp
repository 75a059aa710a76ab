// The analytics implementation against the real brax-service in a temporary HOME: what its
// calls leave in the service's analytics sink, its result codes and error callback texts,
// the frame counter, and the bound on unsent events when the service is gone.
#include "analytics/tl_analytics.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/analytics/analytics_sink_reader.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

using namespace TlAnalytics;
using tolva::test::readAnalyticsSink;
using tolva::test::sinkCalls;

// The session description every test starts with. Only buildType varies, and the default makes the
// sink's startsession record read "production".
SessionInfo appSession(int buildType = kBuildProduction) {
    SessionInfo info;
    info.buildDescription = "Tolva Application Manager";
    info.hostSignature = "linux";
    info.productId = "net.tolva.app-manager";
    info.buildType = buildType;
    info.versionMajor = 2023;
    info.versionMinor = 2;
    info.versionBug = 2;
    info.versionBuild = 7;
    return info;
}

// What the error callback was given, in order.
struct Errors {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> seen;
    // The callback captures this, so Errors must outlive every call. As a fixture member declared
    // before analytics_, it is destroyed after it.
    ErrorCallback callback() {
        return [this](int code, const std::string& message) {
            std::lock_guard<std::mutex> g(lock);
            seen.emplace_back(code, message);
        };
    }
    // Hands back and clears what was recorded, so each check sees only the callbacks of the calls
    // made since the last take().
    std::vector<std::pair<int, std::string>> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(seen, {});
    }
};

// Members are built in order: the temporary HOME exists before the service process starts, and the
// service before the analytics object. Destruction runs in reverse, so analytics_ goes first.
class Analytics : public ::testing::Test {
  protected:
    // The callback is set before any test step, so every error from the first call on is recorded.
    void SetUp() override { analytics_.setErrorCallback(errors_.callback()); }

    tolva::test::TempHome home_;
    // Held by pointer so that a test can stop the service partway through.
    std::unique_ptr<tolva::test::ServiceProcess> service_ =
        std::make_unique<tolva::test::ServiceProcess>();
    Errors errors_;
    TlAnalyticsImpl_TolvaApp analytics_;
};

TEST_F(Analytics, SessionEventsAndEndReachTheSinkInOrder) {
    ASSERT_EQ(analytics_.initSession(appSession()), kOk);
    const std::string session = analytics_.sessionId();
    ASSERT_FALSE(session.empty());
    TlAnalyticsEvent first("net.tolva.app-manager.apprequest.install", {{"action", "install"}});
    TlAnalyticsEvent second("net.tolva.app-manager.appState.focus", {{"action", "focus"}});
    TlAnalyticsEvent third("net.tolva.app-manager.appState.resized",
                           {{"action", "resized"}, {"width", "800"}, {"height", "600"}});
    for (auto* e : {&first, &second, &third}) {
        EXPECT_EQ(analytics_.submitEvent(*e), kOk);
        EXPECT_TRUE(e->submitted());
    }
    // Ending right away still delivers what was queued, then the end.
    EXPECT_EQ(analytics_.endSession(false), kOk);
    EXPECT_FALSE(analytics_.hasSession());

    // Five lines in order: one start, the three events in submission order, and the end.
    // endSession(false) is stored with leaveSessionOpen false.
    EXPECT_EQ(
        sinkCalls(),
        (std::vector<std::string>{
            "startsession", "storeevent net.tolva.app-manager.apprequest.install action=install",
            "storeevent net.tolva.app-manager.appState.focus action=focus",
            "storeevent net.tolva.app-manager.appState.resized action=resized width=800 "
            "height=600",
            "endsession"}));
    const auto lines = readAnalyticsSink();
    ASSERT_EQ(lines.size(), 5u);
    const auto& start = lines[0].content;
    EXPECT_EQ(start.at("buildType").to_str(), "production");
    EXPECT_EQ(start.at("productId").to_str(), "net.tolva.app-manager");
    EXPECT_EQ(start.at("versionMajor").get<double>(), 2023);
    EXPECT_EQ(start.at("versionBuild").get<double>(), 7);
    EXPECT_FALSE(start.at("machineUser").to_str().empty());
    // Every line after the start carries the session id the implementation reported.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].content.at("sessionId").to_str(), session) << i;
    EXPECT_FALSE(lines[4].content.at("leaveSessionOpen").get<bool>());
    EXPECT_TRUE(errors_.take().empty());
}

TEST_F(Analytics, ResultCodesAndTheirTexts) {
    TlAnalyticsEvent early("net.tolva.test.early");
    struct Step {
        const char* what;
        std::function<int()> run;
        int code;
        std::string message;  // "" = no callback
    };
    TlAnalyticsEvent twice("net.tolva.test.twice");
    // Each step's result code must match. A non-empty message means exactly one callback with that
    // same code and text; an empty one means none.
    const Step steps[] = {
        {"end without session", [&] { return analytics_.endSession(false); }, kNoSession,
         "No TlAnalytics session available"},
        {"submit without session", [&] { return analytics_.submitEvent(early); }, kNoSession,
         "A valid TlAnalytics session is required to send an TlAnalytics event."},
        {"start", [&] { return analytics_.initSession(appSession()); }, kOk, ""},
        {"second start", [&] { return analytics_.initSession(appSession()); }, kSessionAlreadyOpen,
         "An TlAnalytics session is already available. End current session before creating a "
         "new session"},
        {"first submit", [&] { return analytics_.submitEvent(twice); }, kOk, ""},
        {"second submit", [&] { return analytics_.submitEvent(twice); }, kAlreadySubmitted,
         "The event net.tolva.test.twice has already been submitted"},
        {"end", [&] { return analytics_.endSession(true); }, kOk, ""},
        {"end again", [&] { return analytics_.endSession(false); }, kNoSession,
         "No TlAnalytics session available"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.run(), s.code) << s.what;
        const auto seen = errors_.take();
        if (s.message.empty()) {
            EXPECT_TRUE(seen.empty()) << s.what;
        } else {
            ASSERT_EQ(seen.size(), 1u) << s.what;
            EXPECT_EQ(seen[0], std::make_pair(s.code, s.message)) << s.what;
        }
    }
    // early was refused for lack of a session, so it stays unsubmitted.
    EXPECT_FALSE(early.submitted());
    early.discard();  // not to be retried through the process's implementation
    // The event went once.
    EXPECT_EQ(sinkCalls(), (std::vector<std::string>{
                               "startsession", "storeevent net.tolva.test.twice", "endsession"}));
    // The last sink line is the end from endSession(true), stored with leaveSessionOpen true.
    EXPECT_TRUE(readAnalyticsSink().back().content.at("leaveSessionOpen").get<bool>());
}

TEST_F(Analytics, BuildTypesAreSentAsText) {
    // Values 3 and 16 have no named build type, and both must map to the same fallback text; the
    // others map to their names.
    const std::pair<int, const char*> cases[] = {
        {kBuildUndefined, "undefined"}, {kBuildProduction, "production"},
        {kBuildAlpha, "alpha"},         {3, "unknown build type"},
        {kBuildBeta, "beta"},           {kBuildQa, "qa"},
        {16, "unknown build type"}};
    std::vector<std::string> expected;
    // Each case opens and closes its own session, which gives one startsession line per case, in
    // case order.
    for (const auto& [type, text] : cases) {
        ASSERT_EQ(analytics_.initSession(appSession(type)), kOk) << type;
        ASSERT_EQ(analytics_.endSession(false), kOk);
        expected.push_back(text);
    }
    std::vector<std::string> sent;
    for (const auto& line : readAnalyticsSink())
        if (line.call == "startsession")
            sent.push_back(line.content.at("buildType").to_str());
    EXPECT_EQ(sent, expected);
}

TEST_F(Analytics, FramesAreCountedAndSubmittedAtTheThreshold) {
    ASSERT_EQ(analytics_.initSession(appSession()), kOk);
    const EventParameters frames{"net.tolva.test.frames", {{"view", "main"}}};
    // 59 frames stay below the threshold of 60: the count holds them and no event goes out.
    for (int i = 0; i < 59; ++i)
        ASSERT_EQ(analytics_.countFrame(60, frames), kOk);
    EXPECT_EQ(analytics_.frameCount(), 59u);
    // Waiting until the sends have drained makes the sink read below reflect everything sent so
    // far, so its single line is the startsession.
    ASSERT_TRUE(analytics_.waitUntilSent(std::chrono::seconds(10)));
    EXPECT_EQ(sinkCalls().size(), 1u) << "no event before the threshold";
    // The 60th frame reaches the threshold: one event with frame.count=60 is submitted and the
    // count goes back to 0.
    ASSERT_EQ(analytics_.countFrame(60, frames), kOk);
    EXPECT_EQ(analytics_.frameCount(), 0u);
    for (int i = 0; i < 5; ++i)
        analytics_.countFrame(60, frames);
    // Flushing submits the 5 pending frames as their own event, even though 5 is below the
    // threshold, and then resets the count.
    ASSERT_EQ(analytics_.flushFrameCount(frames), kOk);
    EXPECT_EQ(analytics_.frameCount(), 0u);
    ASSERT_EQ(analytics_.endSession(false), kOk);
    EXPECT_EQ(sinkCalls(),
              (std::vector<std::string>{
                  "startsession", "storeevent net.tolva.test.frames view=main frame.count=60",
                  "storeevent net.tolva.test.frames view=main frame.count=5", "endsession"}));
}

TEST_F(Analytics, WithoutTheServiceNoSessionAndUnsentEventsStayBounded) {
    ASSERT_EQ(analytics_.initSession(appSession()), kOk);
    // Stopping the service after the session has started makes every later send fail.
    service_->stop();
    // Each send now fails after the connection's retries: the queue fills and stays full.
    int queued = 0, dropped = 0;
    // Fifty more submissions than the queue bound. With a bound of N, the check allows at most N +
    // 1 accepted, so at least 49 of the N + 50 must be refused, each with kQueueFull.
    for (std::size_t i = 0; i < TlAnalyticsImpl_TolvaApp::kMaxQueuedEvents + 50; ++i) {
        TlAnalyticsEvent e("net.tolva.test.flood");
        const int result = analytics_.submitEvent(e);
        (result == kOk ? queued : dropped)++;
        if (result != kOk) {
            EXPECT_EQ(result, kQueueFull);
        }
    }
    EXPECT_LE(queued, static_cast<int>(TlAnalyticsImpl_TolvaApp::kMaxQueuedEvents) + 1);
    EXPECT_GE(dropped, 49);
    // The elapsed time is measured around endSession to bound how long it spends on the queue.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(analytics_.endSession(false), kOk);
    // Ending gives up on the queue after the first failed send rather than failing each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // The errors from the flood and the end are discarded, so only the failed start is checked
    // below.
    errors_.take();

    // With no service, starting reports two callbacks in order. First comes service not available,
    // whose text contains the TolvaHub service.notavailable id. Then comes session not acquired,
    // with the same code as the result.
    EXPECT_EQ(analytics_.initSession(appSession()), kSessionNotAcquired);
    const auto seen = errors_.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, kServiceNotAvailable);
    EXPECT_NE(seen[0].second.find("Error: [TolvaHub: General/service.notavailable"),
              std::string::npos)
        << seen[0].second;
    EXPECT_EQ(seen[1], std::make_pair(kSessionNotAcquired,
                                      std::string("An TlAnalytics session could not be acquired")));
    EXPECT_FALSE(analytics_.hasSession());
}

}  // namespace
