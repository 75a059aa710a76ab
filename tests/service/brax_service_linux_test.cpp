// brax-service as the manager meets it: the real program in a temporary HOME, spoken to
// over its real socket, with a real callback socket for the events.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/instance_lock.h"
#include "platform/known_folders.h"
#include "servicelink/brax_connection_exception.h"
#include "servicelink/brax_handshake.h"
#include "servicelink/brax_service_client.h"
#include "servicelink/brax_session.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::EventCollector;
using tolva::test::number;
using tolva::test::parseObject;
using tolva::test::ReceivedEvent;
using tolva::test::request;
using tolva::test::ServiceProcess;
using tolva::test::TempHome;
using tolva::test::text;

// Bound on every wait for service events in this file. The throttled installs set their download
// rate so that the 2 MB content takes about 2 s, which leaves ample time within this bound.
constexpr auto kLong = std::chrono::seconds(30);

// The service's data folder, where the tests read products.db, accounts.json, analytics.jsonl, the
// logs folder and the selfupdate feed. It must resolve to the same place the service writes to, or
// every check that reads these files fails.
fs::path dataDir() {
    return platform::KnownFolders::commonData() / "Corvane" / ".service";
}

// The folder for installed products. Each product sits under its identifier and version, with a
// .staging folder beside them for installs in progress. The false argument is passed as it stands.
fs::path productsDir() {
    return platform::KnownFolders::productsDir(false);
}

// Rows of products.db for an identifier, read with the SQLite library directly.
int recordCount(const std::string& identifier) {
    // n stays -1 unless the count is actually read. A failed open or query therefore never passes
    // a caller's check for 0 or 1.
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2((dataDir() / "products.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        // The identifier is bound to parameter ?1 rather than pasted into the SQL text.
        // SQLITE_TRANSIENT makes SQLite take its own copy of the string.
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM installed_products WHERE identifier = ?1", -1,
                           &s, nullptr);
        sqlite3_bind_text(s, 1, identifier.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    // The handle is closed even when the open failed, since sqlite3_open_v2 can hand back a handle
    // that still needs releasing. Closing a null handle does nothing.
    sqlite3_close(db);
    return n;
}

// Nothing of the product on disk (and no staging folder holding a part of it).
bool nothingLeftOf(const std::string& identifier) {
    // Passing ec makes is_empty report trouble through ec instead of throwing.
    std::error_code ec;
    // Checks both version folders named here. The install test finds demo-notebook under 2.1.0.0.
    const bool noFolder = !fs::exists(productsDir() / identifier / "2.1.0.0") &&
                          !fs::exists(productsDir() / identifier / "1.0.0.0");
    const auto staging = productsDir() / ".staging";
    // A staging folder that is missing counts as clean, and so does an empty one. Any entry in it,
    // from any product, fails the check.
    const bool noStaging = !fs::exists(staging) || fs::is_empty(staging, ec);
    // Only a count of exactly 0 passes, so an unreadable database (-1) also counts as something
    // left behind.
    return noFolder && noStaging && recordCount(identifier) == 0;
}

// Asks the service to install a product and returns the taskId from the reply's taskRecord, or -1
// when the reply has no taskRecord object. The eventStreamRequestId ties the task's events to one
// listener; the install test checks that every event carries it. An empty criteria is still sent,
// as an empty version_criteria string.
std::int64_t deploy(const std::string& identifier, std::int64_t eventStreamRequestId,
                    const std::string& criteria = "") {
    picojson::object c;
    c["package_identifier"] = picojson::value(identifier);
    c["eventStreamRequestId"] = picojson::value(static_cast<double>(eventStreamRequestId));
    c["version_criteria"] = picojson::value(criteria);
    c["deployment_type"] = picojson::value("install");
    const auto reply = parseObject(request("/brax/v1/products/deploy", c));
    const auto it = reply.find("taskRecord");
    if (it == reply.end() || !it->second.is<picojson::object>())
        return -1;
    // taskId arrives as a JSON number, so it is read as a double and cast to an integer.
    return static_cast<std::int64_t>(number(it->second.get<picojson::object>(), "taskId"));
}

// Keeps, in arrival order, only the events whose body carries this taskId. This matters because
// one collector may hold events of several tasks, as in the failure test where two installs share
// a listener.
std::vector<ReceivedEvent> eventsOf(const std::vector<ReceivedEvent>& all, std::int64_t taskId) {
    std::vector<ReceivedEvent> out;
    for (const auto& e : all)
        if (static_cast<std::int64_t>(number(e.body, "taskId")) == taskId)
            out.push_back(e);
    return out;
}

// Reduces a request to a status: 200 when request returns normally, otherwise the status carried
// by the BraxConnectionException it throws. The action defaults to 3 and is passed through
// unchanged; the self-update test uses 1 to read and 3 to act.
int statusOf(const std::string& resource, const picojson::object& content, double action = 3) {
    try {
        request(resource, content, action);
        return 200;
    } catch (const CV::BraxConnectionException& e) {
        return e.status();
    }
}

// Each test runs in its own temporary HOME. Downloads are unthrottled by a rate of 0, and tests
// that need slow installs override the rate before they create ServiceProcess, so the service
// starts with their value.
class BraxServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { home_.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0"); }
    TempHome home_;
};

// Two handshakes must each yield a 32-character token, and the tokens must differ. A table of
// requests then checks which tokens and resources the service accepts.
TEST_F(BraxServiceTest, HandshakeIssuesATokenThatLaterRequestsMustCarry) {
    ServiceProcess service;
    CV::BraxHandshakeResult result;
    // runHandshake returns 0 on success and fills apiVersion and sessionToken.
    ASSERT_EQ(CV::runHandshake(result), 0);
    EXPECT_EQ(result.apiVersion, "1.6");
    EXPECT_EQ(result.sessionToken.size(), 32u);
    CV::BraxHandshakeResult second;
    ASSERT_EQ(CV::runHandshake(second), 0);
    EXPECT_NE(second.sessionToken, result.sessionToken);

    struct Case {
        const char* what;
        std::string resource;
        picojson::object content;
        int status;
    };
    // A request with no token still gets 200, so a token is checked only when present. A forged
    // 32-character token or a non-string token gets 401. Unknown paths, inside or outside
    // /brax/v1, get 404, and the handshake itself refuses an unknown client value.
    const Case cases[] = {
        {"valid token",
         "/brax/v1/products/list",
         {{"brax.session", picojson::value(result.sessionToken)}},
         200},
        {"no token", "/brax/v1/products/list", {}, 200},
        {"forged token",
         "/brax/v1/products/list",
         {{"brax.session", picojson::value(std::string(32, 'a'))}},
         401},
        {"token of wrong type",
         "/brax/v1/products/list",
         {{"brax.session", picojson::value(7.0)}},
         401},
        {"unknown resource", "/brax/v1/products/nothing", {}, 404},
        {"unknown tree", "/elsewhere", {}, 404},
        {"wrong client token", "/brax/v1/handshake", {{"client", picojson::value("nope")}}, 401},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusOf(c.resource, c.content), c.status) << c.what;
}

TEST_F(BraxServiceTest, SignedSessionCarriesAnEncryptedLoginAndTheAccountIsStoredPrivately) {
    ServiceProcess service;
    CV::BraxServiceClient client;
    // Stores the account reply as a JSON object. readAccount returns false when that object is
    // empty.
    struct Reader : CV::BraxAccountReader {
        bool readAccount(const std::string& reply) override {
            record = parseObject(reply);
            return !record.empty();
        }
        picojson::object record;
    } account;
    CV::BraxAccountCredentials credentials;
    // The two token strings are distinctive so that the log scan at the end of the test can search
    // for them.
    credentials.accessToken = "access-token-7f3a";
    credentials.refreshToken = "refresh-token-91bc";
    credentials.serviceName = "tolva";
    credentials.expiry = 1999999999;
    // The account of the user the test runs as: only that user may sign it out.
    const std::string me = platform::currentUserName().value_or("");
    // Without a user name the account calls below could not address this user's account, so the
    // test stops here.
    ASSERT_FALSE(me.empty());
    // accountLogin returns 0 on success. Only the account fields come back: useracct_machineUSER
    // is checked, and the two token fields must be absent.
    ASSERT_EQ(client.accountLogin(account, me, credentials, 1, CV::eTolvaScheme::omit), 0);
    EXPECT_EQ(text(account.record, "useracct_machineUSER"), me);
    // The tokens stay in the service.
    EXPECT_EQ(account.record.count("useracct_refreshtoken"), 0u);
    EXPECT_EQ(account.record.count("useracct_servertoken"), 0u);

    // A fresh client reads the same account back. This shows the login was stored by the service
    // and is not held by the first client.
    Reader again;
    ASSERT_EQ(CV::BraxServiceClient().getAccount(again, me), 0);
    EXPECT_EQ(text(again.record, "useracct_email"), text(account.record, "useracct_email"));

    struct stat st {};
    ASSERT_EQ(::stat((dataDir() / "accounts.json").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, which must be exactly owner read and
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The login sent in the clear is refused; the tokens never reach the log.
    EXPECT_EQ(
        statusOf("/brax/v1/useraccount/o2login", {{"useracct_machineUSER", picojson::value("bob")},
                                                  {"access_token", picojson::value("plain")}}),
        400);
    // After logout a fresh getAccount is made and its return is ignored. text reads the missing
    // useracct_machineUSER as an empty string, which proves the account is gone.
    ASSERT_EQ(CV::BraxServiceClient().accountLogout(me), 0);
    Reader gone;
    CV::BraxServiceClient().getAccount(gone, me);
    EXPECT_EQ(text(gone.record, "useracct_machineUSER"), "");
    // The service is stopped first, so the logs are read only after it has finished writing.
    service.stop();
    // Every file in the logs folder is searched for both token strings.
    for (const auto& f : fs::directory_iterator(dataDir() / "logs")) {
        const std::string log = tolva::test::readFile(f.path());
        EXPECT_EQ(log.find("access-token-7f3a"), std::string::npos);
        EXPECT_EQ(log.find("refresh-token-91bc"), std::string::npos);
    }
}

TEST_F(BraxServiceTest, ListShowsTheCatalogueAndInstallGoesThroughNamedStagesToCompleted) {
    ServiceProcess service;
    std::vector<CV::BraxProduct> products;
    ASSERT_EQ(CV::BraxServiceClient().listProducts(products), 0);
    // Maps each identifier to its install_state. operator[] turns an identifier missing from the
    // list into an empty string, which fails the equality checks below.
    std::map<std::string, std::string> states;
    for (const auto& p : products)
        states[p.get("identifier")] = p.get("install_state");
    EXPECT_EQ(states["com.tolva.demo-notebook"], "not_installed");
    EXPECT_EQ(states["com.tolva.demo-sketchpad"], "not_installed");
    // demo-damaged only has to appear in the list; its state is not checked.
    EXPECT_EQ(states.count("com.tolva.demo-damaged"), 1u);

    EventCollector events;
    // A request id of at least 1 shows that the collector registered its listener with the
    // service.
    ASSERT_GE(events.requestId(), 1);
    const std::int64_t task = deploy("com.tolva.demo-notebook", events.requestId());
    ASSERT_GE(task, 1);
    // waitForEnd returns the topic of the task's ending event. Anything other than completed stops
    // the test here.
    ASSERT_EQ(events.waitForEnd(task, kLong), "brax.activity.completed");

    // last starts at -1 so the first progress value, which is at least 0, passes the
    // never-backwards check.
    double last = -1;
    std::vector<std::string> stages;
    for (const auto& e : eventsOf(events.events(), task)) {
        EXPECT_EQ(static_cast<std::int64_t>(number(e.body, "eventStreamRequestId")),
                  events.requestId());
        const auto& t = e.body.at("task").get<picojson::object>();
        const double progress = number(t, "progress");
        EXPECT_GE(progress, last) << "progress went back";
        last = progress;
        // Runs of the same stage are collapsed. For example, download, download, verify, install,
        // install becomes download, verify, install.
        if (stages.empty() || stages.back() != text(t, "currentStage"))
            stages.push_back(text(t, "currentStage"));
        EXPECT_EQ(number(t, "taskId"), static_cast<double>(task));
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"download", "verify", "install"}));
    // The last event must report progress of exactly 1.0.
    EXPECT_EQ(last, 1.0);

    const auto installed = productsDir() / "com.tolva.demo-notebook" / "2.1.0.0";
    EXPECT_TRUE(fs::exists(installed / "README.txt"));
    // The installed content file must be 2000000 bytes, the same size the download-rate notes are
    // based on.
    EXPECT_EQ(fs::file_size(installed / "data" / "content.bin"), 2000000u);
    EXPECT_EQ(recordCount("com.tolva.demo-notebook"), 1);
    products.clear();
    ASSERT_EQ(CV::BraxServiceClient().listProducts(products), 0);
    // After installing, a fresh list must show the product as installed.
    for (const auto& p : products) {
        if (p.get("identifier") == "com.tolva.demo-notebook") {
            EXPECT_EQ(p.get("install_state"), "installed");
        }
    }
}

TEST_F(BraxServiceTest, FailedAndCancelledInstallsLeaveNothingBehind) {
    // The throttled rate keeps the cancelled install running long enough for the test to see
    // progress above 0.3 and cancel it mid-download.
    home_.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "1000000");  // 2 MB take about 2 s
    ServiceProcess service;
    EventCollector events;
    struct Case {
        const char* identifier;
        bool cancelHalfWay;
        const char* endTopic;
        const char* errorType;
    };
    const Case cases[] = {
        {"com.tolva.demo-damaged", false, "brax.activity.error", "checksumMismatch"},
        {"com.tolva.demo-notebook", true, "brax.activity.aborted", ""},
    };
    // The damaged product must end in an error of type checksumMismatch. The notebook is cancelled
    // part-way and must end as aborted. Both tasks report to the same listener.
    for (const auto& c : cases) {
        const std::int64_t task = deploy(c.identifier, events.requestId());
        ASSERT_GE(task, 1) << c.identifier;
        if (c.cancelHalfWay) {
            // Waits until some progress event of this task passes 0.3, so the cancel arrives while
            // the download is under way.
            ASSERT_TRUE(events.waitFor(
                [&](const std::vector<ReceivedEvent>& all) {
                    for (const auto& e : eventsOf(all, task))
                        if (number(e.body.at("task").get<picojson::object>(), "progress") > 0.3)
                            return true;
                    return false;
                },
                kLong));
            // The cancel resource takes an array of task ids; here it holds just this task.
            request(
                "/brax/v1/products/cancel",
                {{"taskIds",
                  picojson::value(picojson::array{picojson::value(static_cast<double>(task))})}});
        }
        ASSERT_EQ(events.waitForEnd(task, kLong), c.endTopic) << c.identifier;
        // An empty errorType skips this check. Only the damaged-product case names one.
        if (*c.errorType) {
            // The task's last event is its ending one, and that event carries the error object.
            const auto last = eventsOf(events.events(), task).back();
            EXPECT_EQ(text(last.body.at("error").get<picojson::object>(), "type"), c.errorType);
        }
        // After every ending, whether error or abort, no folder, staging entry or database record
        // of the product may remain.
        EXPECT_TRUE(nothingLeftOf(c.identifier)) << c.identifier;
    }
}

TEST_F(BraxServiceTest, KilledMidInstallTheRestartedServiceLeavesTheProductAbsentOrComplete) {
    home_.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "1000000");
    ServiceProcess service;
    {
        EventCollector events;
        const std::int64_t task = deploy("com.tolva.demo-notebook", events.requestId());
        // Waits for progress above 0.4 so the service dies partway through the download.
        ASSERT_TRUE(events.waitFor(
            [&](const std::vector<ReceivedEvent>& all) {
                for (const auto& e : eventsOf(all, task))
                    if (number(e.body.at("task").get<picojson::object>(), "progress") > 0.4)
                        return true;
                return false;
            },
            kLong));
        // The service is killed mid-download, and the check below expects the staging folder to
        // hold the interrupted install's part.
        service.kill9();
    }
    EXPECT_TRUE(fs::exists(productsDir() / ".staging"));  // the interrupted install's part
    // Once the service is running again, it must have cleared the partial install: no version
    // folder, nothing in staging and no database record.
    service.start();
    EXPECT_TRUE(nothingLeftOf("com.tolva.demo-notebook"));
    // And the product installs normally afterwards.
    EventCollector events("cva_after");
    const std::int64_t task = deploy("com.tolva.demo-notebook", events.requestId());
    ASSERT_EQ(events.waitForEnd(task, kLong), "brax.activity.completed");
    EXPECT_EQ(recordCount("com.tolva.demo-notebook"), 1);
}

// A listener whose socket has closed must be dropped once delivery to it fails. Helper progress
// reports must be relayed unless they are malformed, and a listener path under /tmp/elsewhere must
// be refused.
TEST_F(BraxServiceTest, HelperReportsAreRelayedAndUnreachableListenersAreDropped) {
    ServiceProcess service;
    // Kept on the heap so the collector can be destroyed mid-test. Its uuid is saved so it can
    // still be validated afterwards.
    auto gone = std::make_unique<EventCollector>("cva_gone");
    const std::string goneUuid = gone->uuid();
    EventCollector events;
    // While its socket is open, the soon-closed listener still validates.
    EXPECT_EQ(
        statusOf("/brax/v1/eventstream/validate", {{"eventStreamUuid", picojson::value(goneUuid)}}),
        200);
    gone.reset();  // its socket closes

    // A well-formed helper report: five text fields holding "x", plus counters written as strings
    // of digits.
    picojson::object progress;
    for (const char* k : {"tool_operation", "tool_sourceDetails", "tool_targetIdentifier",
                          "tool_targetVersion", "tool_progressText"})
        progress[k] = picojson::value("x");
    // The task id is sent as a string that contains the quote marks themselves.
    progress["tool_taskId"] = picojson::value("\"42\"");
    progress["tool_progress"] = picojson::value("3");
    progress["tool_total"] = picojson::value("10");
    // Naming this process as the manager makes the report go to this test's listener.
    progress["tool_managerPid"] = picojson::value(std::to_string(::getpid()));
    EXPECT_EQ(statusOf("/brax/v1/helpertool/progress", progress), 200);
    auto bad = progress;
    // A total that is not a number makes the service reject the report with 400.
    bad["tool_total"] = picojson::value("ten");
    EXPECT_EQ(statusOf("/brax/v1/helpertool/progress", bad), 400);
    // Only one report was accepted, so the last event must be its relayed copy.
    ASSERT_TRUE(events.waitFor(
        [](const std::vector<ReceivedEvent>& e) {
            return !e.empty() && e.back().topic == "sys.helpertool.progress";
        },
        kLong));
    // tool_progress comes through as the same string "3" that was sent.
    EXPECT_EQ(text(events.events().back().body, "tool_progress"), "3");
    // The closed listener stops validating once its events could not be delivered.
    bool dropped = false;
    // Polls up to 100 times, 20 ms apart, which is about 2 s in all, for the service to drop the
    // closed listener after the failed delivery.
    for (int i = 0; i < 100 && !dropped; ++i) {
        dropped = statusOf("/brax/v1/eventstream/validate",
                           {{"eventStreamUuid", picojson::value(goneUuid)}}) == 404;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(dropped);
    // The listener that is still open keeps validating.
    EXPECT_EQ(statusOf("/brax/v1/eventstream/validate",
                       {{"eventStreamUuid", picojson::value(events.uuid())}}),
              200);
    // A channelPath under /tmp/elsewhere is refused with 400.
    EXPECT_EQ(statusOf("/brax/v1/eventstream/listener",
                       {{"channelPath", picojson::value("/tmp/elsewhere/cva_1")}}),
              400);
}

// Covers four resources: the self-update feed, whose update is prepared only when the digest
// matches; the analytics calls, which are recorded in analytics.jsonl; and client log lines, which
// go into the service log.
TEST_F(BraxServiceTest, SelfUpdateAnalyticsAndLogEndpoints) {
    ServiceProcess service;
    // Reads the self-update state with action 1. The request further down with action 3 asks for
    // the update to be run.
    auto get = [] { return parseObject(request("/brax/v1/selfupdate", {}, 1)); };
    EXPECT_FALSE(get().at("updatePrepared").get<bool>());
    const auto feed = dataDir() / "selfupdate";
    fs::create_directories(feed);
    tolva::test::writeFile(feed / "tolva-setup.bin", "installer");
    // sha256("installer")
    tolva::test::writeFile(
        feed / "update.json",
        R"({"version":"2024.1.0.0","installer":"tolva-setup.bin","sha256":"9d5cd5e0ac0b1c37ed94bb4a9bd1fc30c0ea0f86b8ea50f3b0e0f7c4c3d3b0f0"})");
    // The feed names an installer whose digest does not match, so no update is prepared.
    EXPECT_FALSE(get().at("updatePrepared").get<bool>()) << "digest does not match";
    tolva::test::writeFile(
        feed / "update.json",
        R"({"version":"2024.1.0.0","installer":"tolva-setup.bin","sha256":"9c0d294c05fc1d88d698034609bb81c0c69196327594e4c69d2915c80fd9850c"})");
    // With the matching digest the update is prepared, and the installer is reported by its full
    // path in the feed folder.
    const auto info = get();
    EXPECT_TRUE(info.at("updatePrepared").get<bool>());
    EXPECT_EQ(text(info.at("info").get<picojson::object>(), "installer"),
              (feed / "tolva-setup.bin").string());
    EXPECT_FALSE(info.at("runRequested").get<bool>());
    // The action-3 request sets runRequested, which was false just before.
    EXPECT_TRUE(parseObject(request("/brax/v1/selfupdate", {}, 3)).at("runRequested").get<bool>());

    // startsession must return a 32-character sessionId with statusCode 200. storeevent then
    // records an event under that session.
    const auto started = parseObject(
        request("/tlo/v1/analytics/startsession", {{"productId", picojson::value("tolva-app")}}));
    const std::string sessionId = text(started, "sessionId");
    EXPECT_EQ(sessionId.size(), 32u);
    EXPECT_EQ(number(started, "statusCode"), 200);
    request("/tlo/v1/analytics/storeevent", {{"sessionId", picojson::value(sessionId)},
                                             {"eventName", picojson::value("app.start")}});
    // Both calls land in analytics.jsonl as JSON text: one line marks the startsession call and
    // one carries the event name.
    const std::string lines = tolva::test::readFile(dataDir() / "analytics.jsonl");
    EXPECT_NE(lines.find("\"call\":\"startsession\""), std::string::npos);
    EXPECT_NE(lines.find("\"eventName\":\"app.start\""), std::string::npos);

    // The component name "Manager" appears in the service log prefixed with "Client.".
    CV::BraxServiceClient().serviceLog("Manager", "hello from the manager", "warning");
    // stop returning 0 means the service exited normally. The logs are read only after that.
    EXPECT_EQ(service.stop(), 0);
    std::string log;
    for (const auto& f : fs::directory_iterator(dataDir() / "logs"))
        log += tolva::test::readFile(f.path());
    EXPECT_NE(log.find("Client.Manager: hello from the manager"), std::string::npos);
}

}  // namespace
