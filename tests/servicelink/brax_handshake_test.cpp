#include "servicelink/brax_handshake.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/current_process.h"
#include "platform/instance_lock.h"
#include "tests/servicelink/brax_peer_test.h"
#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

namespace {

using tolva::test::BraxTestPeer;
using tolva::test::PeerReply;
using tolva::test::PeerRequest;
using tolva::test::TempHome;

// Shared prefix of the type-mismatch failure texts; each case appends the check that failed.
const std::string kTypeMismatch = "\"type mismatch! call is<type>() before get<type>()\" && ";

class HandshakeTest : public tolva::test::BraxPeerTest {
  protected:
    // Runs a handshake against a reply text; returns the code and the failure text.
    int handshakeWith(const std::string& reply, std::string* failure = nullptr) {
        // Only the return code and the failure text matter here, so the result object is
        // discarded.
        peer_->setHandshakeReply(reply);
        CV::BraxHandshakeResult result;
        return CV::runHandshake(result, failure);
    }
};

TEST_F(HandshakeTest, SuccessFillsTheResultAndTheProcessToken) {
    CV::BraxHandshakeResult r;
    // The stale value shows the result is cleared before filling: authToken comes back empty
    // because the default reply has no webConfig.
    r.authToken = "stale";
    ASSERT_EQ(CV::runHandshake(r), 0);
    EXPECT_EQ(r.apiVersion, "1.6");
    EXPECT_EQ(r.sessionToken, "peer-session-token");
    EXPECT_EQ(CV::currentSessionToken(), "peer-session-token");
    EXPECT_EQ(r.httpPort, 8421);
    EXPECT_EQ(r.wsPort, 8422);
    EXPECT_EQ(r.appVersion, "3.1.0.7");
    EXPECT_EQ(r.buildStamp, "peer-build");
    // The reply carries the database version as a number, but the field holds it as text.
    EXPECT_EQ(r.dbVersion, "12");  // a number read as text
    EXPECT_EQ(r.authToken, "");    // reset first
    EXPECT_EQ(r.serviceVariation, "");

    const auto req = peer_->requests().at(0);
    EXPECT_EQ(req.resource, "/brax/v1/handshake");
    EXPECT_EQ(req.actionType, 3);
    EXPECT_EQ(req.frame.payloadKind, CV::kPayloadKindJson);
    EXPECT_EQ(req.content.get("client").to_str(), "q7mzv2kdpxne");
    EXPECT_EQ(req.content.get("clientInfo").serialize(),
              R"({"api":"corvane.product-api","api-version":"1.0"})");
    // picojson stores JSON numbers as double, so the process id is compared as a double.
    EXPECT_EQ(req.content.get("client_pid").get<double>(),
              static_cast<double>(platform::currentProcessId()));
}

TEST_F(HandshakeTest, WebConfigFillsAllTenFields) {
    // With webConfig and its nested tl object present, all ten web fields are filled. httpPort
    // stays 0 because the reply has no port.
    const std::string reply =
        R"({"brax.api.version":"1.6","brax.session":"s","webConfig":{"serviceVariation":"staging",)"
        R"("authToken":"at","endpointUrl":"https://e","tl":{"urlIdP":"https://idp","urlStore":"https://st",)"
        R"("urlProfile":"https://pr","o2ClientId":"cid","o2ClientSec":"csec"}}})";
    peer_->setHandshakeReply(reply);
    CV::BraxHandshakeResult r;
    ASSERT_EQ(CV::runHandshake(r), 0);
    EXPECT_EQ(r.serviceVariation, "staging");
    EXPECT_EQ(r.authToken, "at");
    EXPECT_EQ(r.endpointUrl, "https://e");
    EXPECT_EQ(r.urlIdP, "https://idp");
    EXPECT_EQ(r.urlStore, "https://st");
    EXPECT_EQ(r.urlProfile, "https://pr");
    EXPECT_EQ(r.o2ClientId, "cid");
    EXPECT_EQ(r.o2ClientSec, "csec");
    EXPECT_EQ(r.httpPort, 0);
}

struct BadReply {
    const char* reply;
    std::string failure;
};

class HandshakeFailures : public HandshakeTest, public ::testing::WithParamInterface<BadReply> {};

TEST_P(HandshakeFailures, ValidationFailuresGiveMinusOneWithTheirTexts) {
    std::string failure;
    ::testing::internal::CaptureStdout();
    // Stdout is captured so the test can check that exactly one line, the failure text behind a
    // fixed prefix, is printed.
    EXPECT_EQ(handshakeWith(GetParam().reply, &failure), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, GetParam().failure);
    EXPECT_EQ(out, "Exception caught from handshake: " + GetParam().failure + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HandshakeFailures,
    ::testing::Values(BadReply{"not json", "parse error"},
                      BadReply{"[1,2]", kTypeMismatch + "is<object>()"},
                      BadReply{R"({"brax.session":"s"})", "missing field"},
                      BadReply{R"({"brax.api.version":"","brax.session":"s"})",
                               "invalid api version"},
                      BadReply{R"({"brax.api.version":"1.6"})", "missing field"},
                      BadReply{R"({"brax.api.version":"1.6","brax.session":"s","http-port":"80"})",
                               kTypeMismatch + "is<double>()"},
                      BadReply{R"({"brax.api.version":"1.6","brax.session":"s","webConfig":[]})",
                               kTypeMismatch + "is<object>()"},
                      BadReply{R"({"brax.api.version":"1.6","brax.session":"s","webConfig":)"
                               R"({"serviceVariation":"p","authToken":"a","endpointUrl":"e"}})",
                               kTypeMismatch + "is<object>()"},
                      BadReply{R"({"brax.api.version":"1.6","brax.session":"s","webConfig":)"
                               R"({"serviceVariation":"p","authToken":"a","endpointUrl":"e","tl":)"
                               R"({"urlIdP":"","urlStore":"","urlProfile":"","o2ClientId":""}}})",
                               kTypeMismatch + "is<std::string>()"}));

TEST_F(HandshakeTest, EmptySessionIsAnInvalidTokenWrittenBeforeTheCheck) {
    // The empty session from the reply is stored before validation. The older token is therefore
    // replaced by "" even though the handshake fails.
    CV::setCurrentSessionToken("older-token");
    std::string failure;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(handshakeWith(R"({"brax.api.version":"1.6","brax.session":""})", &failure), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "invalid token");
    EXPECT_EQ(CV::currentSessionToken(), "");
}

TEST_F(HandshakeTest, FailingStatusesGiveStatusMinus390) {
    // The code is the status minus 390: 400 gives 10 and 503 gives 113. The failure text has the
    // form "[code]: (status) body".
    for (const auto& [status, code] : std::vector<std::pair<int, int>>{{400, 10},
                                                                       {401, 11},
                                                                       {403, 13},
                                                                       {404, 14},
                                                                       {408, 18},
                                                                       {500, 110},
                                                                       {501, 111},
                                                                       {503, 113}}) {
        peer_->on("/brax/v1/handshake", [status = status](const PeerRequest&) {
            return PeerReply{static_cast<std::uint16_t>(status), "down"};
        });
        CV::BraxHandshakeResult r;
        std::string failure;
        EXPECT_EQ(CV::runHandshake(r, &failure), code) << status;
        EXPECT_EQ(failure, "[" +
                               std::to_string(CV::BraxConnectionException::codeForStatus(
                                   static_cast<std::uint16_t>(status))) +
                               "]: (" + std::to_string(status) + ") down");
    }
    // 409 and 502 count as success: the payload is read as a handshake reply.
    peer_->on("/brax/v1/handshake", [](const PeerRequest&) {
        return PeerReply{502, BraxTestPeer::defaultHandshakeReply()};
    });
    CV::BraxHandshakeResult r;
    EXPECT_EQ(CV::runHandshake(r), 0);
}

TEST(HandshakeNoService, FailsWithMinusOneAfterTheOpenTimeout) {
    TempHome home;
    CV::BraxHandshakeResult r;
    std::string failure;
    EXPECT_EQ(CV::runHandshake(r, &failure), -1);
    EXPECT_EQ(failure, "[2]: (0) Timed out waiting for the IPC pipe file handle.");
}

TEST(ResultCodes, ErrorMarkerGivesItsNumber) {
    // The number inside ERROR(...) is returned. A non-digit, an empty or unclosed marker, no
    // marker, or a value too large all give -1.
    EXPECT_EQ(CV::braxResultCodeFromText("failed ERROR(42) here"), 42);
    EXPECT_EQ(CV::braxResultCodeFromText("ERROR(-7)"), -7);
    EXPECT_EQ(CV::braxResultCodeFromText("ERROR(12a)"), -1);
    EXPECT_EQ(CV::braxResultCodeFromText("ERROR()"), -1);
    EXPECT_EQ(CV::braxResultCodeFromText("ERROR(5"), -1);
    EXPECT_EQ(CV::braxResultCodeFromText("no marker"), -1);
    EXPECT_EQ(CV::braxResultCodeFromText("ERROR(99999999999)"), -1);
    // An exception without a status gives -1; with status 503 it gives 503 - 390 = 113.
    EXPECT_EQ(CV::braxResultCode(CV::BraxConnectionException(2, "x")), -1);
    EXPECT_EQ(CV::braxResultCode(CV::BraxConnectionException(12, "x", 503)), 113);
}

class SessionExchangeTest : public HandshakeTest {};

TEST_F(SessionExchangeTest, SignedSessionGivesKeyIvAndConnectionId) {
    CV::BXAuthClientInfo info("BraxClient", "1.6");
    const auto s = CV::requestAuthSession(info);
    EXPECT_EQ(s.connectionId, 1000u);
    EXPECT_EQ(s.key.size(), 32u);
    EXPECT_EQ(s.iv.size(), 16u);
    EXPECT_EQ(s.braxApiVersion, "1.6");
    EXPECT_EQ(s.httpPort, 8421);
    EXPECT_EQ(s.braxServerVersion, "3.1.0.7");
    const auto peerSide = peer_->session(1000);
    ASSERT_TRUE(peerSide);
    EXPECT_EQ(peerSide->key, s.key);
    EXPECT_EQ(peerSide->iv, s.iv);
    const auto req = peer_->requests().at(0);
    // The request body is compared as exact compact text, so key order and number formatting are
    // both fixed.
    EXPECT_EQ(req.payload,
              R"({"actionType":3,"content":{"braxProtocolVersion":"1.6","clientContext":"",)"
              R"("clientName":"BraxClient","clientStatus":2436919809,"clientVersion":"1.6"},)"
              R"("resource":"/brax/v1/session"})");
}

TEST_F(SessionExchangeTest, FailuresOfTheSignedReply) {
    CV::BXAuthClientInfo info("BraxClient", "1.6");
    auto expectFailure = [&](const std::string& text) {
        try {
            CV::requestAuthSession(info);
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    // A reply signed with a key the client does not accept is refused with the generic receive
    // error.
    peer_->signWithForeignKey(true);
    expectFailure("BraxAuthSession rx error");
    peer_->signWithForeignKey(false);

    auto signedReply = [this](const std::string& msg) {
        picojson::object o;
        o["msg"] = picojson::value(msg);
        o["signature"] = picojson::value(peer_->sign(msg));
        return tolva::test::jsonObject(o);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"signature":"abc"})", kTypeMismatch + "is<std::string>()"},
        {R"({"msg":"m","signature":5})", kTypeMismatch + "is<std::string>()"},
        {"garbage", "BraxAuthSession rx error"},
        {signedReply("not json"), "BraxAuthSession rx error"},
        {signedReply(R"({"connectionId":1,"braxApiVersion":"1.6"})"), "BraxAuthSession rx error"},
        {signedReply(R"({"connectionId":"1","braxApiVersion":"1.6","braxHttp":0,"braxWs":0,)"
                     R"("braxBuildStamp":"b","braxServerVersion":"v","braxAuth":"","braxVec":""})"),
         "BraxAuthSession rx error"},
    };
    for (const auto& [reply, text] : cases) {
        peer_->on("/brax/v1/session", [reply = reply](const PeerRequest&) {
            return PeerReply{200, reply};
        });
        expectFailure(text);
    }
}

TEST_F(SessionExchangeTest, BuiltInKeyDoesNotTrustAForeignPeer) {
    home_.setEnv("TOLVA_SERVICE_PUBLIC_KEY", "");
    CV::BXAuthClientInfo info("BraxClient", "1.6");
    EXPECT_THROW(CV::requestAuthSession(info), std::runtime_error);
}

}  // namespace
