/*
 * Drives BraxConnection against a test peer standing in for the service, inside a temporary home.
 * Each request goes out as a frame followed by a JSON envelope of resource, action type and
 * content. The peer records what it received and answers as configured, which lets these tests
 * check framing, the mapping of status to error, reassembly of split replies, and encryption under
 * a session obtained from the peer. A connection must be opened before sending. open waits about
 * two seconds for the service and does nothing on a second call.
 */
#include "servicelink/brax_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

namespace {

using CV::BraxConnection;
using CV::BraxConnectionException;
using tolva::test::BraxTestPeer;
using tolva::test::PeerReply;
using tolva::test::PeerRequest;
using tolva::test::TempHome;

class BraxConnectionTest : public ::testing::Test {
  protected:
    // A new peer per test, created after the fixture's home already exists and removed before it.
    void SetUp() override { peer_ = std::make_unique<BraxTestPeer>(); }
    void TearDown() override { peer_.reset(); }

    // Sends one plain request with content {"q":1}.
    std::string sendOnce(const std::string& resource, const CV::BraxAuthSession* session = nullptr,
                         CV::eBraxEncrypt encrypt = CV::eBraxEncrypt::no) {
        BraxConnection c;
        c.open();
        CV::BXSerializableObj content;
        content.setNumber("q", 1);
        return c.send(resource, content, 3, session, encrypt);
    }

    TempHome home_;
    std::unique_ptr<BraxTestPeer> peer_;
};

TEST_F(BraxConnectionTest, PlainRequestCarriesTheEnvelopeAndGetsTheReply) {
    peer_->on("/r", [](const PeerRequest&) { return PeerReply{200, R"({"ok":true})"}; });
    EXPECT_EQ(sendOnce("/r"), R"({"ok":true})");
    const auto reqs = peer_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Without a session the frame uses connection id 0 and plain JSON.
    EXPECT_EQ(reqs[0].frame.payloadKind, CV::kPayloadKindJson);
    EXPECT_EQ(reqs[0].frame.connectionId, 0u);
    EXPECT_EQ(reqs[0].frame.status, 0);
    // Envelope keys come out in this order: actionType, content, resource.
    EXPECT_EQ(reqs[0].payload, R"({"actionType":3,"content":{"q":1},"resource":"/r"})");
}

struct StatusCase {
    std::uint16_t status;
    std::uint32_t code;  // 0: success
};

class StatusTable : public BraxConnectionTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, StatusMapsToCodeOrSuccess) {
    const auto [status, code] = GetParam();
    // A C++17 lambda cannot capture a structured binding directly, hence the init-capture.
    peer_->on("/s", [status = status](const PeerRequest&) {
        return PeerReply{status, "reply " + std::to_string(status)};
    });
    const std::string text = "reply " + std::to_string(status);
    // Statuses that map to no code return the payload as the result, whatever the status.
    if (code == 0) {
        EXPECT_EQ(sendOnce("/s"), text);
        return;
    }
    try {
        sendOnce("/s");
        FAIL() << "no exception for " << status;
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.status(), status);
        EXPECT_EQ(e.message(), text);
        EXPECT_EQ(e.body(), text);  // no session: the payload as received
        // For example, 404 gives "[11]: (404) reply 404".
        EXPECT_EQ(std::string(e.what()),
                  "[" + std::to_string(code) + "]: (" + std::to_string(status) + ") " + text);
        // A copy keeps both the body and the formatted message.
        BraxConnectionException copy = e;
        EXPECT_EQ(copy.body(), text);
        EXPECT_STREQ(copy.what(), e.what());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Link, StatusTable,
    ::testing::Values(StatusCase{200, 0}, StatusCase{302, 0}, StatusCase{399, 0},
                      StatusCase{400, 4}, StatusCase{401, 1}, StatusCase{402, 0},
                      StatusCase{403, 1}, StatusCase{404, 11}, StatusCase{405, 0},
                      StatusCase{408, 10}, StatusCase{409, 0}, StatusCase{499, 0},
                      StatusCase{500, 8}, StatusCase{501, 7}, StatusCase{502, 0},
                      StatusCase{503, 12}, StatusCase{504, 0}, StatusCase{600, 0}));

TEST_F(BraxConnectionTest, SplitPreambleAndMultiReadRepliesAreAssembled) {
    std::string big(300000, 'x');  // more than one 262144-byte read
    big.front() = '"';
    big.back() = '"';
    peer_->on("/split", [](const PeerRequest&) {
        PeerReply r{200, R"({"a":"b"})"};
        // The reply goes out in pieces cut at these byte offsets, so even the leading frame
        // arrives in parts.
        r.splitAt = {10, 24, 27};
        return r;
    });
    peer_->on("/big", [big](const PeerRequest&) { return PeerReply{200, big}; });
    EXPECT_EQ(sendOnce("/split"), R"({"a":"b"})");
    EXPECT_EQ(sendOnce("/big"), big);
}

TEST_F(BraxConnectionTest, EmptyPayloadAndEarlyCloseAndEncryptedWithoutSession) {
    // A 204 with nothing to read returns an empty string rather than failing.
    peer_->on("/empty", [](const PeerRequest&) { return PeerReply{204, ""}; });
    peer_->on("/short", [](const PeerRequest&) {
        PeerReply r{200, "abc"};
        // Announces 10 bytes but delivers only 3.
        r.announcedLength = 10;
        return r;
    });
    peer_->on("/hangup", [](const PeerRequest&) {
        PeerReply r;
        r.hangUp = true;
        return r;
    });
    peer_->on("/enc", [](const PeerRequest&) {
        PeerReply r{200, "aGVsbG8="};
        // An encrypted reply with no session to decrypt it fails with kDecrypt.
        r.kind = CV::kPayloadKindEncrypted;
        return r;
    });
    EXPECT_EQ(sendOnce("/empty"), "");
    // A short payload and a closed connection both fail as kRead, with no message and status 0.
    for (const char* resource : {"/short", "/hangup"}) {
        try {
            sendOnce(resource);
            FAIL() << resource;
        } catch (const BraxConnectionException& e) {
            EXPECT_EQ(e.code(), BraxConnectionException::kRead) << resource;
            EXPECT_EQ(e.message(), "") << resource;
            EXPECT_EQ(e.status(), 0) << resource;
        }
    }
    try {
        sendOnce("/enc");
        FAIL();
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), BraxConnectionException::kDecrypt);
        EXPECT_EQ(e.message(), "Decryption failed");
    }
}

TEST_F(BraxConnectionTest, EncryptedRequestAndReplyUnderASession) {
    // A session of the peer's: fetch it through the session exchange.
    BraxConnection c;
    c.open();
    CV::BXAuthClientInfo info("BraxClient", "1.6");
    // The session request goes through the ordinary send; the peer then hands back the session it
    // issued.
    c.send("/brax/v1/session", info, 3);
    const auto session = peer_->session(1000);
    ASSERT_TRUE(session);

    peer_->on("/secret", [](const PeerRequest& r) {
        PeerReply reply{
            200, r.decrypted ? R"({"seen":")" + r.content.get("q").to_str() + "\"}" : "plain?"};
        reply.encrypt = true;
        return reply;
    });
    EXPECT_EQ(sendOnce("/secret", &*session, CV::eBraxEncrypt::yes), R"({"seen":"1"})");
    const auto last = peer_->requests().back();
    EXPECT_EQ(last.frame.payloadKind, CV::kPayloadKindEncrypted);
    // The session's connection id goes in the frame.
    EXPECT_EQ(last.frame.connectionId, 1000u);
    const std::string envelope = R"({"actionType":3,"content":{"q":1},"resource":"/secret"})";
    EXPECT_EQ(last.plainText, envelope);
    // For the 55-byte envelope: (55 / 16 + 2) * 16 = 80 cipher bytes, (80 + 2) / 3 * 4 = 108
    // base64 characters, and its two lines add 4 CRLF bytes, 112 in all.
    const std::size_t cipher = (envelope.size() / 16 + 2) * 16;
    const std::size_t chars = (cipher + 2) / 3 * 4;
    EXPECT_EQ(last.frame.payloadLength, chars + 2 * ((chars + 63) / 64));

    // With a session but without encrypt: plain text, yet the session's connection id.
    peer_->on("/plain", [](const PeerRequest&) { return PeerReply{200, "{}"}; });
    EXPECT_EQ(sendOnce("/plain", &*session), "{}");
    EXPECT_EQ(peer_->requests().back().frame.payloadKind, CV::kPayloadKindJson);
    EXPECT_EQ(peer_->requests().back().frame.connectionId, 1000u);

    // A failing status under a session: the body is the decrypted payload.
    peer_->on("/denied", [](const PeerRequest&) {
        PeerReply r{403, R"({"reason":"expired"})"};
        r.encrypt = true;
        return r;
    });
    try {
        sendOnce("/denied", &*session, CV::eBraxEncrypt::yes);
        FAIL();
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), BraxConnectionException::kAuthorization);
        // Under a session the exception body is the decrypted reply, not the base64 text as
        // received.
        EXPECT_EQ(e.body(), R"({"reason":"expired"})");
    }
    // A session whose key is not 32 bytes cannot encrypt.
    CV::BraxAuthSession broken = *session;
    // aesCrypt refuses a 31-byte key, so the send fails as kSend.
    broken.key.resize(31);
    try {
        sendOnce("/secret", &broken, CV::eBraxEncrypt::yes);
        FAIL();
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), BraxConnectionException::kSend);
        EXPECT_EQ(e.message(), "Encryption failed");
    }
}

TEST_F(BraxConnectionTest, SendWithoutOpenHasNoValidConnection) {
    BraxConnection c;
    CV::BXSerializableObj content;
    try {
        // No open() call, so send throws with kPipe.
        c.send("/r", content, 3);
        FAIL();
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), BraxConnectionException::kPipe);
        EXPECT_EQ(e.message(), "No valid connection");
    }
}

TEST_F(BraxConnectionTest, OpenRunsOnceSoABrokenConnectionStaysBroken) {
    peer_->on("/r", [](const PeerRequest&) { return PeerReply{200, "{}"}; });
    BraxConnection c;
    c.open();
    CV::BXSerializableObj content;
    EXPECT_EQ(c.send("/r", content, 3), "{}");
    c.open();  // does nothing: the service closed its end after the reply
    // The peer closed after the reply and open() does not reconnect, so the second send throws.
    EXPECT_THROW(c.send("/r", content, 3), BraxConnectionException);
}

class NoServiceTest : public ::testing::Test {
  protected:
    // No peer is created, so nothing listens for the connection.
    TempHome home_;
};

TEST_F(NoServiceTest, MissingSocketTimesOutAfterTwoSeconds) {
    BraxConnection c;
    const auto start = std::chrono::steady_clock::now();
    try {
        c.open();
        FAIL();
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), BraxConnectionException::kPipe);
        EXPECT_EQ(e.message(), "Timed out waiting for the IPC pipe file handle.");
        EXPECT_EQ(e.status(), 0);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // About two seconds of waiting, with slack on both sides for a loaded machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    // A failed open leaves the connection unconnected.
    EXPECT_FALSE(c.isConnected());
}

TEST_F(NoServiceTest, ServiceStartingLateIsStillReached) {
    std::unique_ptr<BraxTestPeer> peer;
    // Starts the peer half a second after open() begins waiting, well inside its two seconds.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peer = std::make_unique<BraxTestPeer>();
    });
    BraxConnection c;
    // The socket file may exist before the peer listens: both count as "not there yet".
    EXPECT_NO_THROW(c.open());
    // Joined so the assignment to peer has finished before the test ends and destroys it.
    starter.join();
    EXPECT_TRUE(c.isConnected());
}

TEST_F(NoServiceTest, UnusableSocketPathIsAnUnhandledError) {
    // A 201-character pipe directory makes the socket path unusable; open reports this as an
    // unhandled error, not as a timeout.
    home_.setEnv("TOLVA_PIPE_DIR", "/" + std::string(200, 'p'));
    BraxConnection c;
    try {
        c.open();
        FAIL();
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), BraxConnectionException::kPipe);
        EXPECT_EQ(e.message(), "Unhandled error trying to open IPC pipe file handle.");
    }
}

}  // namespace
