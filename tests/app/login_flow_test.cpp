/*
 * Tests the OAuth2 sign-in: how the authorize and token-request addresses are built from the
 * service's web configuration or the built-in defaults, how token replies are read into
 * credentials, and how LoginFlow handles redirects against a loopback HTTP server that acts as the
 * token endpoint. The SignIn fixture wires LoginFlow's dependencies to recorders. Usage events and
 * service logins go into mutex-guarded vectors, interface topics go to a TopicRecorder, and the
 * server answers with tokenReply_. Each test opens an attempt with newSignInAddress and then calls
 * loginOAuth2 with a code and a state. The exchange runs on the job manager, so results are polled
 * with eventually.
 */
#include "app/login/login_flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "app/login/login_window_host.h"
#include "foundation/interface_store.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "korrin/kr_chromium_controller.h"
#include "korrin/kr_native_view_host.h"
#include "servicelink/brax_service_client.h"
#include "tests/app/topic_recorder.h"
#include "tests/foundation/loopback_http_server.h"
#include "tests/support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using CV::LoginFlow;
using CV::OAuth2Defaults;
using CV::OAuth2Endpoint;
using tolva::test::LoopbackHttpServer;

// Polls cond every 10 ms until it holds or the limit passes. The last check after the loop catches
// a condition that became true during the final sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Only the lowercase 8-4-4-4-12 hexadecimal form matches; uppercase digits or braces fail.
bool isUuid(const std::string& s) {
    return std::regex_match(
        s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
}

TEST(OAuth2Endpoint, BuiltFromTheServiceConfigurationOrTheDefaults) {
    // An empty web config falls back to every default: the identity provider default plus
    // /oauth2/access as the token address, and the default client id and secret, each 36
    // characters long.
    CV::BraxServiceWebConfig none;
    const OAuth2Defaults defaults;
    const OAuth2Endpoint builtIn = OAuth2Endpoint::fromWebConfig(none, defaults);
    EXPECT_EQ(builtIn.tokenAddress,
              std::string(OAuth2Defaults::kIdentityProviderDefault) + "/oauth2/access");
    EXPECT_EQ(builtIn.clientId, OAuth2Defaults::kClientIdDefault);
    EXPECT_EQ(builtIn.clientSecret, OAuth2Defaults::kClientSecretDefault);
    EXPECT_EQ(builtIn.clientId.size(), 36u);
    EXPECT_EQ(builtIn.clientSecret.size(), 36u);

    CV::BraxServiceWebConfig service;
    // With urlIdP set, the authorize URL is urlIdP plus /oauth2/authz/ with the fresh state, the
    // percent-encoded redirect URI and a plus-joined scope list. The bare path drops the trailing
    // slash and the query.
    service.urlIdP = "http://127.0.0.1:4711";
    service.o2ClientId = "client";
    service.o2ClientSec = "secret";
    const OAuth2Endpoint e = OAuth2Endpoint::fromWebConfig(service, defaults);
    EXPECT_EQ(
        e.authorizeUrl(),
        "http://127.0.0.1:4711/oauth2/authz/?response_type=code&client_id=client&state=" + e.state +
            "&redirect_uri=tlapp%3A%2F%2Flocalhost%2Fidentity%2Fv1%2Ftolva&scope=openid+"
            "profile+email+name+given_name");
    EXPECT_EQ(e.bareAuthorizePath(), "http://127.0.0.1:4711/oauth2/authz");
    EXPECT_EQ(e.tokenAddress, "http://127.0.0.1:4711/oauth2/access");
    // The code goes in as received; the redirect URI percent-encoded.
    EXPECT_EQ(e.tokenRequestBody("a+b/c%2F="),
              "grant_type=authorization_code&code=a+b/c%2F=&client_id=client&client_secret=secret"
              "&redirect_uri=tlapp%3A%2F%2Flocalhost%2Fidentity%2Fv1%2Ftolva");

    // Every build is a new attempt with a state of its own.
    const OAuth2Endpoint again = OAuth2Endpoint::fromWebConfig(service, defaults);
    // isUuid pins the state's format, and because two builds draw different states, their
    // authorize URLs differ as well.
    EXPECT_TRUE(isUuid(e.state)) << e.state;
    EXPECT_TRUE(isUuid(again.state)) << again.state;
    EXPECT_NE(e.state, again.state);
    EXPECT_NE(e.authorizeUrl(), again.authorizeUrl());
}

TEST(OAuth2Credentials, TakesWhatIsPresentAndDatesTheExpiry) {
    // now is taken before deserialize, so the expiry is expected at now plus expires_in, here 3600
    // s ahead, within 5 seconds.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    CV::OAuth2Credentials c;
    auto doc = CV::json::tryParse(
        R"({"access_token":"A","refresh_token":"R","id_token":"I","token_type":"Bearer","expires_in":3600})");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(c.deserialize(*doc));
    EXPECT_EQ(c.accessToken, "A");
    EXPECT_EQ(c.refreshToken, "R");
    EXPECT_EQ(c.idToken, "I");
    EXPECT_EQ(c.tokenType, "Bearer");
    EXPECT_EQ(c.expiresIn, 3600);
    EXPECT_NEAR(static_cast<double>(c.expiry), static_cast<double>(now + 3600), 5);

    CV::OAuth2Credentials partial;
    // A non-numeric expires_in does not make deserialize fail: expiresIn stays 0, and only the
    // fields that are present are taken.
    auto some = CV::json::tryParse(R"({"access_token":"A","expires_in":"soon"})");
    EXPECT_TRUE(partial.deserialize(*some));
    EXPECT_EQ(partial.accessToken, "A");
    EXPECT_EQ(partial.expiresIn, 0);
}

using app_test::TopicRecorder;

// A sign-in against a token endpoint on the loopback interface that answers what the test
// says and keeps every request.
class SignIn : public ::testing::Test {
  protected:
    // The log is written to a file in the temporary home so tests can search it for refusal and
    // exchange lines.
    void SetUp() override {
        logger_.setDefaultPath(logPath());
        LoginFlow::Dependencies deps;
        deps.log = logger_.getComponent("Login");
        deps.jobs = &jobs_;
        // The loopback server's URL is the identity provider, which is why the expected token
        // request goes to /oauth2/access with the-client and the-secret in its body.
        deps.webConfig = [this] {
            CV::BraxServiceWebConfig config;
            config.urlIdP = server_.url("");
            config.o2ClientId = "the-client";
            config.o2ClientSec = "the-secret";
            return config;
        };
        deps.http = CV::InterfaceStore::instance().get<CV::IHttpRequest>();
        // Each usage event becomes one line, "name action=... key=value". The lock is there
        // because the flow may call this from its jobs while the test thread reads.
        deps.analytics = [this](const std::string& name, const std::string& action,
                                LoginFlow::Properties extra) {
            std::string line = name + " action=" + action;
            for (auto& [k, v] : extra)
                line += " " + k + "=" + v;
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back(line);
        };
        // The no-op deleter lends the fixture's TopicRecorder to the flow without handing over
        // ownership.
        deps.notifier = [this] {
            return CV::RefPtr<CV::RemoteEventDispatcher>(&topics_,
                                                         [](CV::RemoteEventDispatcher*) {});
        };
        // A fixed stream id, which is why the recorded login ends in 42.
        deps.eventStreamRequestId = [] { return 42.0; };
        // The login is recorded under the lock before the throw, so a refused service login still
        // counts. Setting serviceRefuses_ makes the service refuse after the token exchange has
        // succeeded.
        deps.serviceLogin = [this](const CV::BraxAccountCredentials& c, double stream) {
            {
                std::lock_guard<std::mutex> g(lock_);
                logins_.push_back(c.accessToken + " " + c.refreshToken + " " + c.serviceName + " " +
                                  std::to_string(static_cast<int>(stream)));
                expiry_ = c.expiry;
            }
            if (!serviceRefuses_.empty())
                throw std::runtime_error(serviceRefuses_);
        };
        flow_ = std::make_shared<LoginFlow>(std::move(deps));
        // A sign-in view without a browser: it keeps records only.
        host_ = std::make_shared<CV::LoginWindowHost>(
            KR_2_2::NativeViewHost::create(std::weak_ptr<KR_2_2::KrChromiumController>()),
            CV::LoginWindowHost::Hooks{}, home_.path() / "cv_login");
        // Codes are taken only while a host is set; WithoutASignInViewCodesAreNotTaken clears it
        // to show that.
        flow_->setHost(host_);
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    std::vector<std::string> logins() {
        std::lock_guard<std::mutex> g(lock_);
        return logins_;
    }
    std::size_t tokenRequests() { return server_.requests().size(); }
    std::string logPath() const { return (home_.path() / "sign-in.log").string(); }
    std::string logText() const { return tolva::test::readFile(logPath()); }

    tolva::test::TempHome home_;
    CV::Logger logger_;
    CV::JobManager jobs_;
    std::mutex lock_;
    std::vector<std::string> events_;
    std::vector<std::string> logins_;
    std::int64_t expiry_ = 0;
    std::string serviceRefuses_;
    // The default reply is a successful token grant; a test overwrites it before opening an
    // attempt to make the endpoint refuse.
    LoopbackHttpServer::Reply tokenReply_{
        200, R"({"access_token":"AT","refresh_token":"RT","expires_in":3600})", "application/json"};
    // server_ is declared after tokenReply_, so the reply exists before the server can answer, and
    // its handler reads tokenReply_ anew on each request.
    LoopbackHttpServer server_{[this](const LoopbackHttpServer::Request&) { return tokenReply_; }};
    TopicRecorder topics_;
    std::shared_ptr<LoginFlow> flow_;
    std::shared_ptr<CV::LoginWindowHost> host_;
};

TEST_F(SignIn, OnlyTheCurrentAttemptsStateIsTakenAndOnlyOnce) {
    const std::string code = "Zx9-secret-code";
    // Opens an attempt; currentState stays its state until a valid redirect spends it.
    flow_->newSignInAddress();
    const std::string state = flow_->currentState();
    ASSERT_TRUE(isUuid(state));

    // A redirect of the right form with another state (forged, or from an older page), one
    // without a state and one without a code: nothing is exchanged.
    flow_->loginOAuth2(code, "00000000-0000-4000-8000-000000000000");
    flow_->loginOAuth2(code, "");
    flow_->loginOAuth2("", state);
    EXPECT_EQ(flow_->currentState(), state) << "a refused redirect must not end the attempt";

    // A newer sign-in page makes the older state void.
    flow_->newSignInAddress();
    const std::string current = flow_->currentState();
    EXPECT_NE(current, state);
    // The older state is refused even though it was current a moment ago.
    flow_->loginOAuth2(code, state);

    // Only this call exchanges the code. The exchange runs on the job manager, so the test waits
    // for the service login.
    flow_->loginOAuth2(code, current);
    ASSERT_TRUE(eventually([&] { return logins().size() == 1; }));
    // AT and RT come from tokenReply_, tolva is the service name the flow fills in, and 42 is the
    // stream id.
    EXPECT_EQ(logins().front(), "AT RT tolva 42");
    // The same redirect again (a replay): refused, the attempt is spent.
    flow_->loginOAuth2(code, current);
    // A fixed pause, since a refused replay leaves nothing to poll for.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tokenRequests(), 1u);
    EXPECT_EQ(logins().size(), 1u);
    // An empty state marks the attempt as spent.
    EXPECT_EQ(flow_->currentState(), "");

    const auto request = server_.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/oauth2/access");
    EXPECT_EQ(request.values("Content-Type"),
              std::vector<std::string>{"application/x-www-form-urlencoded"});
    EXPECT_EQ(request.body, "grant_type=authorization_code&code=" + code +
                                "&client_id=the-client&client_secret=the-secret&redirect_uri="
                                "tlapp%3A%2F%2Flocalhost%2Fidentity%2Fv1%2Ftolva");

    const std::string log = logText();
    EXPECT_NE(log.find(LoginFlow::kExchangedLine), std::string::npos);
    // The exchange line is logged, but the code itself must never appear in the log.
    EXPECT_EQ(log.find(code), std::string::npos) << "a code reached the log";
    // Five refusals, each named: three of the first attempt, the stale one, the replay.
    std::size_t refusals = 0;
    for (std::size_t at = log.find("A sign-in redirect was refused"); at != std::string::npos;
         at = log.find("A sign-in redirect was refused", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 5u);
    // Every call submitted its usage event.
    EXPECT_EQ(events(), std::vector<std::string>(
                            6, "net.tolva.app-manager.account.loginoauth2 action=loginoauth2"));
}

TEST_F(SignIn, ARefusedExchangeIsLoggedWithStatusAndBody) {
    // A 400 from the token endpoint: the log line and the failure topic must both carry the status
    // and the raw body.
    tokenReply_ = {400, R"({"error":"invalid_grant"})", "application/json"};
    flow_->newSignInAddress();
    flow_->loginOAuth2("c0de", flow_->currentState());
    const std::string line =
        std::string("Could not exchange OAuth2 code; 400: ") + R"({"error":"invalid_grant"})";
    ASSERT_TRUE(eventually([&] { return logText().find(line) != std::string::npos; }));
    EXPECT_TRUE(logins().empty());
    // The interface hears of it (a sign-in that stops without a word is what users hate).
    ASSERT_TRUE(eventually([&] { return !topics_.seen().empty(); }));
    // The reason is the log line itself, so the quotes of the body are escaped once more inside
    // the JSON payload.
    EXPECT_EQ(topics_.seen().front(),
              std::string("cva.user.login.failed {\"accountType\":\"tolva\",\"reason\":\"") +
                  "Could not exchange OAuth2 code; 400: {\\\"error\\\":\\\"invalid_grant\\\"}\"}");
}

TEST_F(SignIn, AServiceThatRefusesTheLoginIsReported) {
    // The token exchange succeeds here and only serviceLogin throws. Its message becomes the
    // topic's reason, the logged error and the fail event's reason.
    serviceRefuses_ = "invalid client session";
    flow_->newSignInAddress();
    flow_->loginOAuth2("c0de", flow_->currentState());
    ASSERT_TRUE(eventually([&] { return !topics_.seen().empty(); }));
    EXPECT_EQ(topics_.seen().front(),
              R"(cva.user.login.failed {"accountType":"tolva","reason":"invalid client session"})");
    EXPECT_NE(logText().find("Error handling query: invalid client session"), std::string::npos);
    const auto seen = events();
    // Two events: the usage event of the call, then the fail event with its reason.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1],
              "net.tolva.app-manager.account.loginoauth2.fail action=loginoauth2.fail "
              "reason=invalid client session");
}

TEST_F(SignIn, WithoutASignInViewCodesAreNotTaken) {
    // The attempt is opened before the host is cleared, so the refusal comes from the missing view
    // and not from a missing state.
    flow_->newSignInAddress();
    flow_->setHost({});
    flow_->loginOAuth2("c0de", flow_->currentState());
    // A fixed wait, because a request that never happens can't be polled for.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tokenRequests(), 0u);
    EXPECT_EQ(events().size(), 1u);  // the usage event still goes out
}

}  // namespace
