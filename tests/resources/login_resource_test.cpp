// The "auth" resource against the real brax-service: the service's result codes become reply
// statuses, the page never receives a token after a real encrypted sign-in, each request is
// reported to analytics, and a sign-out the service refuses (another user's account, 403)
// reaches the page as 403.
#include "resources/login_resource.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/job_manager.h"
#include "foundation/json.h"
#include "platform/instance_lock.h"
#include "servicelink/brax_service_client.h"
#include "tests/resources/resource_request.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

using CV::LoginResource;
using tolva::test::Answer;
using tolva::test::send;

// SetUp stores this and kRefresh as the account's tokens, and every reply is searched for both
// strings.
constexpr const char* kAccess = "access-a83c1f06";
constexpr const char* kRefresh = "refresh-0e7d52b9";
// Field names under which a token could appear in a reply; each must be absent.
const char* const kTokenFields[] = {"useracct_servertoken", "useracct_refreshtoken", "access_token",
                                    "refresh_token"};

// The analytics events the resource submitted, as "<name> <key>=<value>..." lines.
class RecordedEvents {
  public:
    // Each analytics call becomes one line: the event name, then " key=value" per property. Lines
    // are appended under the lock shared with lines().
    LoginResource::Analytics sink() {
        return [this](const std::string& name, LoginResource::Properties props) {
            std::string line = name;
            for (const auto& [k, v] : props)
                line += " " + k + "=" + v;
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Accepts whatever account accountLogin reads back.
struct IgnoringReader : CV::BraxAccountReader {
    bool readAccount(const std::string&) override { return true; }
};

std::string field(const std::string& body, const char* name) {
    const auto doc = CV::json::tryParse(body);
    if (!doc || !doc->IsObject() || !CV::json::find(*doc, name))
        return "<none>";
    const auto& v = CV::json::member(*doc, name);
    return v.IsString() ? std::string(v.GetString()) : CV::json::write(v);
}

TEST(LoginResourceStatus, ServiceResultsBecomeReplyStatuses) {
    const struct {
        int result;
        int status;
    } cases[] = {{0, 200},   {200, 200}, {-2, 404},  {10, 400},  {11, 401}, {13, 403},
                 {14, 404},  {110, 500}, {111, 501}, {113, 503}, {-1, 500}, {12, 500},
                 {112, 500}, {1, 500},   {403, 500}, {-3, 500}};
    // 0 and 200 are success. 10, 11, 13 and 14 map to 400, 401, 403 and 404, -2 maps to 404, and
    // 110, 111 and 113 map to 500, 501 and 503. Every other code here, 403 included, becomes 500.
    for (const auto& c : cases)
        EXPECT_EQ(LoginResource::replyStatus(c.result), c.status) << c.result;
}

class LoginWithTheService : public ::testing::Test {
  protected:
    // Signs the current machine user in to the running service with fixed tokens and expiry before
    // each test. The service process is already up, being a member constructed before SetUp runs.
    void SetUp() override {
        me_ = platform::currentUserName().value_or("");
        ASSERT_FALSE(me_.empty());
        CV::BraxAccountCredentials credentials;
        credentials.accessToken = kAccess;
        credentials.refreshToken = kRefresh;
        credentials.serviceName = "tolva";
        // Each session reply must echo this expiry as useracct_servertokexp.
        credentials.expiry = 1999999999;
        IgnoringReader reader;
        ASSERT_EQ(CV::BraxServiceClient().accountLogin(reader, me_, credentials, 1), 0);
    }

    // With the default empty user, the resource's replies name the signed-in machine user.
    CV::RefPtr<LoginResource> resource(const std::string& user = {}) {
        return CV::makeRef<LoginResource>(jobs_, events_.sink(), user);
    }

    // home_ is declared before service_, so HOME is replaced before the service starts.
    tolva::test::TempHome home_;
    tolva::test::ServiceProcess service_;
    CV::JobManager jobs_;
    RecordedEvents events_;
    std::string me_;
};

TEST_F(LoginWithTheService, ThePageGetsTheAccountWithoutAnyToken) {
    auto auth = resource();
    const struct {
        const char* path;
        std::uint32_t method;
        const char* body;
    } cases[] = {{"auth/session", CV::kMethodGet, ""},
                 {"auth/refresh", CV::kMethodPost, "{}"},
                 {"auth/refresh", CV::kMethodPost, ""},
                 {"auth/refresh", CV::kMethodPost, R"({"reason":"focus"})"}};
    // Session by GET, and refresh by POST with an empty body, an empty object or an object with a
    // reason; all must answer 200 without tokens.
    for (const auto& c : cases) {
        const Answer a = send(auth, c.path, c.method, c.body);
        EXPECT_EQ(a.routed, 0) << c.path;
        ASSERT_EQ(a.status, 200) << c.path << " " << a.body;
        for (const char* f : kTokenFields)
            EXPECT_EQ(field(a.body, f), "<none>") << c.path << " " << f;
        EXPECT_EQ(a.body.find(kAccess), std::string::npos) << a.body;
        EXPECT_EQ(a.body.find(kRefresh), std::string::npos) << a.body;
        EXPECT_EQ(field(a.body, "useracct_machineUSER"), me_) << a.body;
        EXPECT_EQ(field(a.body, "useracct_servertokexp"), "1999999999") << a.body;
    }
    // Refresh options must be an object.
    const Answer bad = send(auth, "auth/refresh", CV::kMethodPost, "[1]");
    // A non-object body is refused at routing, and it reports no event.
    EXPECT_EQ(bad.routed, 400);
    EXPECT_EQ(bad.status, 400);

    const std::string refresh =
        std::string(LoginResource::kRefreshEvent) + " action=" + LoginResource::kRefreshEvent;
    // One refresh event per successful refresh; the session GET reports none.
    EXPECT_EQ(events_.lines(), std::vector<std::string>(3, refresh));
}

TEST_F(LoginWithTheService, SignOutAnswersWithTheServicesVerdict) {
    const std::string logout =
        std::string(LoginResource::kLogoutEvent) + " action=" + LoginResource::kLogoutEvent;
    // Another user's account: the service refuses (403, result 13), the account stays.
    const Answer refused = send(resource("somebody-else-" + me_), "auth/logout", CV::kMethodPost);
    EXPECT_EQ(refused.routed, 0);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(field(refused.body, "result"), "13") << refused.body;
    auto mine = resource();
    // The current user's account survives the refused sign-out.
    EXPECT_EQ(field(send(mine, "auth/session", CV::kMethodGet).body, "useracct_machineUSER"), me_);

    const Answer done = send(mine, "auth/logout", CV::kMethodPost);
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(field(done.body, "result"), "0") << done.body;
    // Nobody signed in: no session.
    const Answer after = send(mine, "auth/session", CV::kMethodGet);
    EXPECT_EQ(after.status, 404) << after.body;
    EXPECT_EQ(field(after.body, "result"), "14") << after.body;
    // Both sign-outs, refused and accepted, are reported.
    EXPECT_EQ(events_.lines(), std::vector<std::string>(2, logout));

    // Other methods are not served.
    EXPECT_EQ(send(mine, "auth/logout", CV::kMethodGet).status, 501);
    EXPECT_EQ(send(mine, "auth/session", CV::kMethodPost).status, 501);
}

}  // namespace
