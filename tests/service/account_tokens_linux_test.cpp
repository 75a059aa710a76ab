// Tokens stay in the service: after a real encrypted sign-in, the account replies (login,
// get, refresh) and tolva-cli's account output carry the profile and the expiry but no
// token, while the service's own account file keeps them. A sign-out is the user's own:
// a connection that names another machine user is refused with 403.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/known_folders.h"
#include "servicelink/brax_service_client.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::ChildProcess;
using tolva::test::parseObject;
using tolva::test::ServiceProcess;
using tolva::test::TempHome;
using tolva::test::text;

// Upper bound for each tolva-cli run to finish.
constexpr auto kLong = std::chrono::seconds(30);
// Distinctive token values that are searched for as plain text in every reply and in the stored
// account file.
constexpr const char* kAccess = "access-5d1e0c7a";
constexpr const char* kRefresh = "refresh-93b4f2aa";

// Field names under which a token could appear; none may be present in any reply's parsed record.
const char* const kTokenFields[] = {"useracct_servertoken", "useracct_refreshtoken", "access_token",
                                    "refresh_token"};

// Keeps both the raw reply and its parsed object, and returns true for every reply.
struct KeepingReader : CV::BraxAccountReader {
    bool readAccount(const std::string& reply) override {
        text = reply;
        record = parseObject(reply);
        return true;
    }
    std::string text;
    picojson::object record;
};

// No token field and no token value anywhere in the text.
void expectNoToken(const std::string& what, const std::string& reply) {
    // Field names are checked on the parsed record and token values on the raw text, so a token
    // under some other field name is caught as well.
    const auto record = parseObject(reply);
    for (const char* field : kTokenFields)
        EXPECT_EQ(record.count(field), 0u) << what << ": " << field << " in " << reply;
    EXPECT_EQ(reply.find(kAccess), std::string::npos) << what;
    EXPECT_EQ(reply.find(kRefresh), std::string::npos) << what;
}

class AccountTokens : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing current user name fails set-up, since every request below names the machine
        // user.
        me_ = platform::currentUserName().value_or("");
        ASSERT_FALSE(me_.empty());
        CV::BraxAccountCredentials credentials;
        credentials.accessToken = kAccess;
        credentials.refreshToken = kRefresh;
        credentials.serviceName = "tolva";
        // A fixed expiry, so each reply can be compared against "1999999999" as text.
        credentials.expiry = 1999999999;
        // Signs in once before each test; the home and the service process are fixture members, so
        // each test starts with its own.
        ASSERT_EQ(CV::BraxServiceClient().accountLogin(login_, me_, credentials, 1), 0);
    }

    TempHome home_;
    ServiceProcess service_;
    std::string me_;
    KeepingReader login_;
};

TEST_F(AccountTokens, AccountRepliesCarryTheProfileAndExpiryButNoToken) {
    KeepingReader got, refreshed;
    ASSERT_EQ(CV::BraxServiceClient().getAccount(got, me_), 0);
    ASSERT_EQ(CV::BraxServiceClient().refreshAccount(refreshed, me_), 0);
    const struct {
        const char* what;
        const KeepingReader& reply;
    } cases[] = {{"login", login_}, {"get", got}, {"refresh", refreshed}};
    for (const auto& c : cases) {
        expectNoToken(c.what, c.reply.text);
        EXPECT_EQ(text(c.reply.record, "useracct_machineUSER"), me_) << c.what;
        EXPECT_EQ(text(c.reply.record, "useracct_servertokexp"), "1999999999") << c.what;
        EXPECT_EQ(text(c.reply.record, "useracct_server"), "tolva") << c.what;
        EXPECT_FALSE(text(c.reply.record, "useracct_email").empty()) << c.what;
    }
    // The service itself still holds them.
    const fs::path file =
        platform::KnownFolders::commonData() / "Corvane" / ".service" / "accounts.json";
    // The stored file must still contain both token values, so the replies drop them without the
    // service losing them.
    const std::string stored = tolva::test::readFile(file);
    EXPECT_NE(stored.find(kAccess), std::string::npos);
    EXPECT_NE(stored.find(kRefresh), std::string::npos);
}

TEST_F(AccountTokens, TolvaCliPrintsTheAccountWithoutTokens) {
    const std::vector<std::vector<std::string>> commands = {
        {"account", "--machine-user", me_}, {"account", "--refresh", "--machine-user", me_}};
    int n = 0;
    for (const auto& args : commands) {
        // Runs the CLI program the build names; the two argument lists differ only by --refresh.
        std::vector<std::string> argv = {TOLVA_TEST_CLI_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess cli(argv, "account" + std::to_string(n++));
        ASSERT_EQ(cli.wait(kLong), 0) << cli.err();
        const std::string out = cli.out();
        // args.back() is the machine user name, used here only to label failures.
        expectNoToken(args.back(), out);
        EXPECT_EQ(text(parseObject(out), "useracct_machineUSER"), me_) << out;
        EXPECT_EQ(text(parseObject(out), "useracct_servertokexp"), "1999999999") << out;
    }
}

TEST_F(AccountTokens, OnlyTheCallersOwnAccountIsSignedOut) {
    struct Case {
        std::string user;
        int result;  // the client's result code: status - 390 for a failing status
        bool stillSignedIn;
    };
    // An empty user is refused like another user's name, and a second sign-out of the caller's own
    // account still returns 0.
    const Case cases[] = {
        {"somebody-else-" + me_, 13, true},  // 403
        {"", 13, true},
        {me_, 0, false},
        {me_, 0, false},  // signing out again is no error
    };
    for (const auto& c : cases) {
        CV::BraxServiceClient client;
        EXPECT_EQ(client.accountLogout(c.user), c.result) << "'" << c.user << "'";
        KeepingReader after;
        // After each attempt the test reads the caller's own account, so a refused sign-out must
        // leave it signed in.
        ASSERT_EQ(CV::BraxServiceClient().getAccount(after, me_), 0);
        // Being signed in shows up as a useracct_machineUSER field in the account record.
        EXPECT_EQ(after.record.count("useracct_machineUSER") != 0, c.stillSignedIn)
            << "'" << c.user << "'";
    }
}

}  // namespace
