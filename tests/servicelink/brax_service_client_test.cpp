/*
 * Exercises BraxServiceClient against the in-process test peer. Each test installs canned replies
 * per resource with reply(), runs client operations, then inspects the requests the peer logged
 * through last() or requests() by position. The checks cover the handshake, the session fields,
 * the request content, and the result codes and lastError texts mapped from reply statuses and
 * bodies. The fixture starts every test with an empty session token, so the first operation
 * triggers one handshake whose token later requests carry. Tests outside the fixture build their
 * own TempHome and check the paths taken when no peer listens, or when a repair is requested.
 */
#include "servicelink/brax_service_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/current_process.h"
#include "platform/instance_lock.h"
#include "servicelink/brax_handshake.h"
#include "tests/servicelink/brax_peer_test.h"
#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

namespace {

using CV::BraxServiceClient;
using tolva::test::BraxTestPeer;
using tolva::test::jsonObject;
using tolva::test::PeerReply;
using tolva::test::PeerRequest;
using tolva::test::TempHome;

// Prefix that lastError carries when a reply field has the wrong JSON type. The case table appends
// the failed check to it, e.g. kTypeMismatch + "is<double>()" for a taskId sent as a string.
const std::string kTypeMismatch = "\"type mismatch! call is<type>() before get<type>()\" && ";

class ServiceClientTest : public tolva::test::BraxPeerTest {
  protected:
    // Installs a handler that answers every request to resource with the same status and body.
    // Capturing by value keeps both alive after this call returns, and a later call for the same
    // resource replaces the earlier handler.
    void reply(const std::string& resource, std::uint16_t status, const std::string& body) {
        peer_->on(resource, [status, body](const PeerRequest&) { return PeerReply{status, body}; });
    }
    // Scans a snapshot of the peer's log from the end, so the most recent request to resource
    // wins. When there is none, it records a non-fatal failure and returns an empty PeerRequest
    // with null content, so the calling test keeps running.
    PeerRequest last(const std::string& resource) {
        const auto all = peer_->requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->resource == resource)
                return *it;
        }
        ADD_FAILURE() << "no request to " << resource;
        return {};
    }
};

// Account reader that stores the raw reply text for later checks and accepts it only when it
// parses as a JSON object. AccountLoginFailures and AccountGetRefreshLogout show how a rejection
// surfaces: as an exception from login and as -2 from refresh.
class KeepingReader : public CV::BraxAccountReader {
  public:
    bool readAccount(const std::string& reply) override {
        text = reply;
        picojson::value v;
        return picojson::parse(v, reply).empty() && v.is<picojson::object>();
    }
    std::string text;
};

// SetUp clears the token, so the first operation runs the handshake and the second client reuses
// its token. That is why the handshake count is one, and why requests().at(1) and at(2) are the
// install and update calls after the handshake at index 0.
TEST_F(ServiceClientTest, FirstOperationHandshakesOnceAndSendsTheSessionFields) {
    reply(CV::kResProductsDeploy, 200, R"({"taskRecord":{"taskId":77}})");
    std::uint32_t taskId = 0;
    EXPECT_EQ(BraxServiceClient().installProduct("com.tl.alpha", 5, ">=1.0", taskId), 0);
    EXPECT_EQ(taskId, 77u);
    EXPECT_EQ(BraxServiceClient().updateProduct("com.tl.alpha", 6, "2.0", true, taskId), 0);
    EXPECT_EQ(peer_->count(CV::kHandshakeResource), 1u);

    const auto install = peer_->requests().at(1);
    EXPECT_EQ(install.resource, CV::kResProductsDeploy);
    EXPECT_EQ(install.actionType, 3);
    const auto& c = install.content;
    EXPECT_EQ(c.get("brax.session").to_str(), "peer-session-token");
    EXPECT_EQ(c.get("client_pid").get<double>(), static_cast<double>(platform::currentProcessId()));
    EXPECT_EQ(c.get("username").to_str(), platform::currentUserName().value_or(""));
    EXPECT_EQ(c.get("package_identifier").to_str(), "com.tl.alpha");
    EXPECT_EQ(c.get("eventStreamRequestId").get<double>(), 5);
    EXPECT_EQ(c.get("version_criteria").to_str(), ">=1.0");
    EXPECT_EQ(c.get("deployment_type").to_str(), "install");
    // An install request leaves out keep_existing_versions; only the update at index 2 carries it.
    EXPECT_FALSE(c.contains("keep_existing_versions"));
    const auto u = peer_->requests().at(2).content;
    EXPECT_EQ(u.get("deployment_type").to_str(), "update");
    EXPECT_EQ(u.get("keep_existing_versions").get<bool>(), true);
}

TEST_F(ServiceClientTest, SessionFieldsLeaveOutAnEmptyToken) {
    CV::BXSerializableObj obj;
    BraxServiceClient().addSessionFields(obj);
    EXPECT_EQ(obj.object().count("brax.session"), 0u);
    EXPECT_EQ(obj.object().count("client_pid"), 1u);
    EXPECT_EQ(obj.object().count("username"), 1u);
}

// One installProduct scenario: the peer's reply status and body, the expected return code and the
// expected lastError text.
struct DeployCase {
    std::uint16_t status;
    const char* body;
    int result;
    std::string failure;
};

class DeployReplies : public ServiceClientTest, public ::testing::WithParamInterface<DeployCase> {};

TEST_P(DeployReplies, ReplyGivesResultCode) {
    reply(CV::kResProductsDeploy, GetParam().status, GetParam().body);
    BraxServiceClient client;
    std::uint32_t taskId = 0;
    EXPECT_EQ(client.installProduct("p", 1, "", taskId), GetParam().result);
    EXPECT_EQ(client.lastError(), GetParam().failure);
}

// A well-formed taskRecord yields 0 even under 409 or 502. A missing taskRecord or a non-numeric
// taskId yields -1, and an unparseable body yields -2. Other error replies map to their own codes,
// e.g. 503 with "busy" gives 113 and "[12]: (503) busy".
INSTANTIATE_TEST_SUITE_P(Cases, DeployReplies,
                         ::testing::Values(DeployCase{200, R"({"taskRecord":{"taskId":9}})", 0, ""},
                                           DeployCase{409, R"({"taskRecord":{"taskId":9}})", 0, ""},
                                           DeployCase{502, R"({"taskRecord":{"taskId":9}})", 0, ""},
                                           DeployCase{200, R"({"task":{}})", -1, "is<object>()"},
                                           DeployCase{200, R"({"taskRecord":{"taskId":"9"}})", -1,
                                                      kTypeMismatch + "is<double>()"},
                                           DeployCase{200, "not json", -2,
                                                      "deploy reply does not parse"},
                                           DeployCase{503, "busy", 113, "[12]: (503) busy"},
                                           DeployCase{404, "gone", 14, "[11]: (404) gone"},
                                           DeployCase{400, "bad", 10, "[4]: (400) bad"}));

// Of the four products, only a and d carry a non-empty version. With the caller's empty entry kept
// at index 0, the list therefore grows to three. Unknown keys and the empty suite_version are
// dropped, and non-string values come back as their text, such as "false" and "3".
TEST_F(ServiceClientTest, ProductListKeepsRecordsWithIdentifierAndVersionInOrder) {
    reply(CV::kResProductsList, 200,
          R"({"products":[{"identifier":"a","version":"1.0","display_name":"Alpha",)"
          R"("is_mobile_app":false,"install_state":3,"unknown_field":"x"},)"
          R"({"identifier":"b"},{"identifier":"c","version":""},)"
          R"({"identifier":"d","version":"2.5.0.1","suite_version":""}]})");
    std::vector<CV::BraxProduct> products;
    products.emplace_back();  // the caller's list is appended to
    BraxServiceClient client;
    ASSERT_EQ(client.listProducts(products), 0);
    ASSERT_EQ(products.size(), 3u);
    EXPECT_EQ(products[1].get("identifier"), "a");
    EXPECT_EQ(products[1].get("display_name"), "Alpha");
    EXPECT_EQ(products[1].get("is_mobile_app"), "false");
    EXPECT_EQ(products[1].get("install_state"), "3");
    EXPECT_EQ(products[1].fields().count("unknown_field"), 0u);
    EXPECT_EQ(products[2].get("identifier"), "d");
    EXPECT_EQ(products[2].fields().count("suite_version"), 0u);
    // listProducts always asks for detail; the peer sees that flag serialized as true.
    EXPECT_EQ(last(CV::kResProductsList).content.get("detail").to_str(), "true");

    // A reply without a products array returns -1 and leaves the caller's vector untouched.
    reply(CV::kResProductsList, 200, R"({"items":[]})");
    std::vector<CV::BraxProduct> none;
    BraxServiceClient again;
    EXPECT_EQ(again.listProducts(none), -1);
    EXPECT_TRUE(none.empty());
}

// Each call hands back the raw reply body through text. checkForUpdate instead parses the status
// string as its return value, so "7" gives 7 and the non-numeric "soon" gives -1.
TEST_F(ServiceClientTest, TextRepliesAndTheirRequests) {
    reply(CV::kResProductsCancel, 200, R"({"cancelled":[4,5]})");
    reply(CV::kResReleaseManifest, 200, R"({"manifest":1})");
    reply(CV::kResInstallationViability, 200, R"({"viable":true})");
    reply(CV::kResAvailableToInstall, 200, R"({"packages":[]})");
    reply(CV::kResSelfUpdate, 200, R"({"updatePrepared":false})");
    reply(CV::kResProductsCheckForUpdate, 200, R"({"status":"7"})");
    std::string text;
    EXPECT_EQ(BraxServiceClient().cancelTasks({4, 5}, text), 0);
    EXPECT_EQ(text, R"({"cancelled":[4,5]})");
    EXPECT_EQ(last(CV::kResProductsCancel).content.get("taskIds").serialize(), "[4,5]");
    EXPECT_EQ(BraxServiceClient().releaseManifest("p", "1.2", "linux", text), 0);
    EXPECT_EQ(text, R"({"manifest":1})");
    const auto m = last(CV::kResReleaseManifest).content;
    EXPECT_EQ(m.get("identifier").to_str() + m.get("version").to_str() + m.get("platform").to_str(),
              "p1.2linux");
    EXPECT_EQ(BraxServiceClient().installationViability("p", "uuid-1", text), 0);
    EXPECT_EQ(last(CV::kResInstallationViability).content.get("packageUUID").to_str(), "uuid-1");
    EXPECT_EQ(BraxServiceClient().availableToInstall("p", text), 0);
    EXPECT_EQ(text, R"({"packages":[]})");
    EXPECT_EQ(BraxServiceClient().genericRequest(CV::kResSelfUpdate, 1, text), 0);
    EXPECT_EQ(last(CV::kResSelfUpdate).actionType, 1);
    // The generic request carries the given action type and a content object of exactly three
    // keys.
    EXPECT_EQ(last(CV::kResSelfUpdate).content.get<picojson::object>().size(), 3u);
    EXPECT_EQ(BraxServiceClient().checkForUpdate("ctx"), 7);
    EXPECT_EQ(last(CV::kResProductsCheckForUpdate).content.get("request_context").to_str(), "ctx");
    reply(CV::kResProductsCheckForUpdate, 200, R"({"status":"soon"})");
    EXPECT_EQ(BraxServiceClient().checkForUpdate("ctx"), -1);
}

// serviceLog returns nothing and raises nothing. A failing status shows only through lastError,
// here status 500 reported under code 8.
TEST_F(ServiceClientTest, ServiceLogSwallowsFailures) {
    BraxServiceClient ok;
    reply(CV::kResServiceLog, 200, "{}");
    ok.serviceLog("App", "started", "info");
    EXPECT_EQ(ok.lastError(), "");
    const auto c = last(CV::kResServiceLog).content;
    EXPECT_EQ(c.get("componentName").to_str() + "|" + c.get("message").to_str() + "|" +
                  c.get("logLevel").to_str(),
              "App|started|info");
    reply(CV::kResServiceLog, 500, "broken");
    BraxServiceClient failing;
    EXPECT_NO_THROW(failing.serviceLog("App", "x", "error"));
    EXPECT_EQ(failing.lastError(), "[8]: (500) broken");
}

// The machine user is passed empty, so the login content falls back to the current user name.
// Login runs over a freshly opened session (connection id 1000, the peer's first). Its payload is
// encrypted, so the access token never appears in the raw bytes. The peer's built-in login echoes
// the refresh token back, which lands in reader.text.
TEST_F(ServiceClientTest, AccountLoginGoesEncryptedUnderAFreshSession) {
    KeepingReader reader;
    CV::BraxAccountCredentials creds{"access-1", "refresh-1", "tolva", 1700000000};
    BraxServiceClient client;
    EXPECT_EQ(client.accountLogin(reader, "", creds, 12, CV::eTolvaScheme::use), 0);
    EXPECT_NE(reader.text.find("\"useracct_refreshtoken\":\"refresh-1\""), std::string::npos);
    const auto login = last(CV::kResAccountLogin);
    EXPECT_EQ(login.frame.payloadKind, CV::kPayloadKindEncrypted);
    EXPECT_TRUE(login.decrypted);
    EXPECT_EQ(login.frame.connectionId, 1000u);
    EXPECT_EQ(login.payload.find("access-1"), std::string::npos);  // not in the clear
    const auto& c = login.content;
    EXPECT_EQ(c.get("useracct_machineUSER").to_str(), platform::currentUserName().value_or(""));
    EXPECT_EQ(c.get("access_token").to_str(), "access-1");
    EXPECT_EQ(c.get("service_name").to_str(), "tolva");
    EXPECT_EQ(c.get("expiry_time").to_str(), "1700000000");
    EXPECT_EQ(c.get("eventStreamRequestId").get<double>(), 12);
    EXPECT_EQ(c.get("use_tolva_scheme").get<bool>(), true);
    EXPECT_EQ(peer_->count(CV::kSessionResource), 1u);
    // Index 0 is the handshake, so the session request comes second.
    const auto session = peer_->requests().at(1);
    EXPECT_EQ(session.resource, CV::kSessionResource);
    EXPECT_EQ(session.content.get("clientName").to_str(), "BraxClient");
}

// Three failure paths: a reply the reader rejects, an error status, and a session signed with a
// key other than the configured public key.
TEST_F(ServiceClientTest, AccountLoginFailures) {
    CV::BraxAccountCredentials creds{"a", "r", "tolva", 0};
    // The reader rejects the reply.
    peer_->on(CV::kResAccountLogin, [](const PeerRequest&) {
        PeerReply r{200, "not an account"};
        r.encrypt = true;
        return r;
    });
    KeepingReader reader;
    try {
        BraxServiceClient().accountLogin(reader, "ann", creds, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error parsing user account");
    }
    // A given machine user name replaces the current one in the request. Without a scheme
    // argument, use_tolva_scheme is left out.
    EXPECT_EQ(last(CV::kResAccountLogin).content.get("useracct_machineUSER").to_str(), "ann");
    EXPECT_FALSE(last(CV::kResAccountLogin).content.contains("use_tolva_scheme"));
    // A failing status propagates as the connection exception, body decrypted.
    peer_->on(CV::kResAccountLogin, [](const PeerRequest&) {
        PeerReply r{401, R"({"reason":"token rejected"})"};
        r.encrypt = true;
        return r;
    });
    try {
        BraxServiceClient().accountLogin(reader, "", creds, 1);
        FAIL();
    } catch (const CV::BraxConnectionException& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.body(), R"({"reason":"token rejected"})");
    }
    // A session signed by someone else never carries the tokens.
    const auto before = peer_->count(CV::kResAccountLogin);
    // With a foreign signature, the client refuses the session before sending the login, so the
    // peer's login count does not grow.
    peer_->signWithForeignKey(true);
    EXPECT_THROW(BraxServiceClient().accountLogin(reader, "", creds, 1), std::runtime_error);
    EXPECT_EQ(peer_->count(CV::kResAccountLogin), before);
}

// A refresh reply that is not JSON fails the reader and gives -2, while logout ignores its body
// and returns 0.
TEST_F(ServiceClientTest, AccountGetRefreshLogout) {
    reply(CV::kResAccountGet, 200, R"({"useracct_email":"a@b"})");
    reply(CV::kResAccountRefresh, 200, "nonsense");
    reply(CV::kResAccountLogout, 200, "ignored");
    KeepingReader reader;
    EXPECT_EQ(BraxServiceClient().getAccount(reader, "ann"), 0);
    EXPECT_EQ(reader.text, R"({"useracct_email":"a@b"})");
    EXPECT_EQ(last(CV::kResAccountGet).content.get("useracct_machineUSER").to_str(), "ann");
    EXPECT_EQ(BraxServiceClient().refreshAccount(reader, "ann"), -2);
    EXPECT_EQ(BraxServiceClient().accountLogout("ann"), 0);
}

// Running the handshake first sets the shared token. The four threads, each with its own client,
// then send four list requests without a second handshake.
TEST_F(ServiceClientTest, ParallelOperationsShareOneHandshake) {
    CV::BraxHandshakeResult r;
    ASSERT_EQ(CV::runHandshake(r), 0);
    reply(CV::kResProductsList, 200, R"({"products":[{"identifier":"a","version":"1"}]})");
    std::vector<std::thread> threads;
    std::vector<int> results(4, -9);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&results, i] {
            std::vector<CV::BraxProduct> products;
            results[static_cast<std::size_t>(i)] = BraxServiceClient().listProducts(products);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(results, std::vector<int>(4, 0));
    EXPECT_EQ(peer_->count(CV::kHandshakeResource), 1u);
    EXPECT_EQ(peer_->count(CV::kResProductsList), 4u);
}

// A handshake result with only some fields set fills the rest of the endpoint with empty strings
// and defaults serviceVariation to production.
TEST_F(ServiceClientTest, WebConfigSerializesUnderEndpoint) {
    CV::BraxHandshakeResult h;
    h.urlIdP = "https://idp";
    h.o2ClientId = "cid";
    h.authToken = "tok";
    auto config = CV::BraxServiceWebConfig::fromHandshake(h);
    EXPECT_EQ(config.serviceVariation, "production");
    CV::json::Document doc;
    doc.SetObject();
    ASSERT_TRUE(config.serialize(doc, doc.GetAllocator()));
    EXPECT_EQ(CV::json::write(doc),
              R"({"endpoint":{"tl":{"urlIdP":"https://idp","urlStore":"","urlProfile":"",)"
              R"("o2ClientId":"cid","o2ClientSec":""},"serviceVariation":"production",)"
              R"("authToken":"tok"}})");
}

// No peer is created, so nothing listens on the pipe. Listing returns -1 with the pipe timeout
// text, login throws instead of returning a code, and the probe reports the service unavailable.
TEST(ServiceClientNoService, OperationsFailWithMinusOneAndLoginThrows) {
    TempHome home;
    CV::setCurrentSessionToken("");
    BraxServiceClient client;
    std::vector<CV::BraxProduct> products;
    EXPECT_EQ(client.listProducts(products), -1);
    EXPECT_EQ(client.lastError(), "[2]: (0) Timed out waiting for the IPC pipe file handle.");
    KeepingReader reader;
    try {
        BraxServiceClient().accountLogin(reader, "", {}, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid client session");
    }
    EXPECT_FALSE(BraxServiceClient::isServiceAvailable());
}

// The probe reaches the peer, and with a repair requested it reports unavailable at once; the
// handshake count stays at one. The token is cleared at the end because this test has no fixture
// to do it.
TEST(ServiceClientProbe, RepairRequestMakesTheServiceUnavailableAtOnce) {
    TempHome home;
    BraxTestPeer peer;
    EXPECT_TRUE(BraxServiceClient::isServiceAvailable());
    BraxServiceClient::setServiceRepairRequested(true);
    EXPECT_FALSE(BraxServiceClient::isServiceAvailable());
    BraxServiceClient::setServiceRepairRequested(false);
    EXPECT_EQ(peer.count(CV::kHandshakeResource), 1u);
    CV::setCurrentSessionToken("");
}

}  // namespace
