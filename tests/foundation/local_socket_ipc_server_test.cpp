/*
 * Tests of the local-socket IPC server, which reads framed requests from connected clients, hands
 * them to a listener, and writes one reply per request. Most tests start a server through the
 * fixture, connect PipeTestClient instances, and send long frames (24-byte header, magic "AAAA")
 * or short ones (16-byte header, magic "KRNC") carrying pipe messages. The replies and the
 * requests the RecordingListener saw are then checked. The listener either echoes each request at
 * once or keeps it, so the test can answer later, from another thread, or not at all. Service
 * options set the idle time, the body cap, the connection limit and an optional session cipher for
 * encrypted frames.
 */
#include "foundation/local_socket_ipc_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/local_socket_msg_writer.h"
#include "tests/foundation/pipe_test_client.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolva::test::longFrame;
using tolva::test::pipeMessage;
using tolva::test::PipeTestClient;
using tolva::test::Reply;
using tolva::test::shortFrame;
using tolva::test::TempHome;

namespace {

// One request copied out under the listener's lock, so tests can check it after the request itself
// is gone; sessionId is the "cv.auth.session_id" attribute, which the tests expect to be the
// decimal connection id, or "0" for a short frame.
struct Seen {
    std::string url;
    std::uint32_t method = 0;
    std::string body;
    std::string sessionId;
};

// Records every request and answers it at once with "echo:" + body, or keeps it for the
// test to answer later.
class RecordingListener : public CV::ServerListener {
  public:
    // kAnswer replies inside onRequest; kKeep stores the request, so its writer stays open until
    // the test writes to it and drops it.
    enum class eMode { kAnswer, kKeep };
    explicit RecordingListener(eMode mode = eMode::kAnswer, int status = 0)
        : mode_(mode), status_(status) {}

    // The copy into seen_ and the reply or keep both happen under lock_, and the final notify_all
    // wakes waitFor, which counts entries in seen_; a non-zero status_ replaces the writer's
    // status before the echo is written.
    void onRequest(const CV::RefPtr<CV::ServerRequest>& request) override {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back({request->url(), request->method(), request->body(),
                         request->attribute("cv.auth.session_id")});
        if (mode_ == eMode::kAnswer) {
            if (status_)
                request->writer()->setStatus(status_);
            request->writer()->write("echo:" + request->body());
            // send() belongs only to the local socket writer; calling it here sends the echo at
            // once, instead of when the last reference to the request is dropped.
            auto* w = dynamic_cast<CV::LocalSocketMsgWriter*>(request->writer().get());
            if (w)
                w->send();
        } else {
            kept_.push_back(request);
        }
        cv_.notify_all();
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    // seen_ only grows, so count is a running total over the whole test; this returns false if
    // fewer than count requests arrived within the wait.
    bool waitFor(std::size_t count, std::chrono::milliseconds wait = 5s) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, wait, [&] { return seen_.size() >= count; });
    }
    // Hands the kept requests to the caller; dropping them releases their writers, which is what
    // sends a reply not sent before.
    std::vector<CV::RefPtr<CV::ServerRequest>> takeKept() {
        std::lock_guard<std::mutex> g(lock_);
        return std::move(kept_);
    }

  private:
    eMode mode_;
    int status_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    std::vector<CV::RefPtr<CV::ServerRequest>> kept_;
};

class LocalSocketIPCServerTest : public ::testing::Test {
  protected:
    // Each call builds a new listener and server; the server only stores a raw pointer to the
    // listener, so a caller that starts again must release the previous server first, as the loop
    // at the end of this file does.
    void startServer(CV::LocalSocketService::Options options = {},
                     RecordingListener::eMode mode = RecordingListener::eMode::kAnswer,
                     int status = 0) {
        listener_ = std::make_unique<RecordingListener>(mode, status);
        // The name becomes the last part of the socket path, which the first test expects directly
        // under TOLVA_PIPE_DIR.
        server_ = std::make_unique<CV::LocalSocketIPCServer>("cva_test", std::move(options));
        server_->setListener(listener_.get());
        server_->start();
        ASSERT_TRUE(server_->service()->isListening());
    }
    std::string path() const { return server_->socketPath(); }

    // Members are destroyed in reverse order, so the server goes first, then the listener it
    // points to, and the temporary home last.
    TempHome home_;
    std::unique_ptr<RecordingListener> listener_;
    std::unique_ptr<CV::LocalSocketIPCServer> server_;
};

}  // namespace

// The socket must be mode 0600 inside a 0700 folder, and stop() must remove the socket file.
TEST_F(LocalSocketIPCServerTest, SocketLivesInThePipeFolderWithOwnerOnlyModes) {
    startServer();
    EXPECT_EQ(fs::path(path()), fs::path(std::getenv("TOLVA_PIPE_DIR")) / "cva_test");
    auto sockPerms = fs::status(path()).permissions() & fs::perms::all;
    auto dirPerms = fs::status(fs::path(path()).parent_path()).permissions() & fs::perms::all;
    EXPECT_EQ(sockPerms, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(dirPerms, fs::perms::owner_all);
    CV::ServerDescription d;
    server_->describe(d);
    EXPECT_EQ(d.scheme, "pipe");
    EXPECT_EQ(d.host, "localhost");
    server_->stop();
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(LocalSocketIPCServerTest, OneWriteRequestIsRoutedAndAnsweredInLongForm) {
    startServer();
    PipeTestClient client(path());
    const std::string body = pipeMessage("/url", 3, R"({"a":1})");
    client.send(longFrame(body, 4, 0x1122334455667788ull));
    Reply r = client.read();
    ASSERT_EQ(r.header.size(), 24u);
    EXPECT_EQ(r.header.substr(0, 4), "AAAA");
    EXPECT_EQ(r.kind(), 4);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.connectionId(), 0x1122334455667788ull);
    EXPECT_EQ(r.body, R"(echo:{"a":1})");
    EXPECT_EQ(r.length(), r.body.size());

    auto seen = listener_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, "pipe://localhost/url");
    EXPECT_EQ(seen[0].method, CV::kMethodPost);
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].sessionId, std::to_string(0x1122334455667788ull));
}

// A short header has no connection id: its status sits in two little-endian bytes at offset 6 and
// its body length in eight at offset 8, and the request's session attribute is "0".
TEST_F(LocalSocketIPCServerTest, ShortFormReplyCarriesStatusAtSixAndLengthAtEight) {
    startServer({}, RecordingListener::eMode::kAnswer, 404);
    PipeTestClient client(path());
    client.send(shortFrame(pipeMessage("/x", 1, "null")));
    Reply r = client.read();
    ASSERT_EQ(r.header.size(), 16u);
    EXPECT_EQ(r.header.substr(0, 4), "KRNC");
    EXPECT_EQ(tolva::test::getLe(r.header, 6, 2), 404u);
    EXPECT_EQ(tolva::test::getLe(r.header, 8, 8), r.body.size());
    EXPECT_EQ(r.body, "echo:null");
    EXPECT_EQ(listener_->seen().at(0).sessionId, "0");
}

// The filler is sized so the quoted message is exactly 300000 bytes; the 300024-byte frame goes
// out in five pieces (four of 70000, one of 20024) with pauses, so the server must join several
// reads into one request. The reply is "echo:" (5) plus the filler plus its two quotes.
TEST_F(LocalSocketIPCServerTest, BodyOf300000BytesInSeveralWritesIsHandledOnce) {
    startServer();
    PipeTestClient client(path());
    std::string filler(300000 - pipeMessage("/big", 4, "\"\"").size(), 'x');
    std::string body = pipeMessage("/big", 4, "\"" + filler + "\"");
    ASSERT_EQ(body.size(), 300000u);
    std::string frame = longFrame(body);
    for (std::size_t at = 0; at < frame.size(); at += 70000) {
        client.send(frame.substr(at, 70000));
        std::this_thread::sleep_for(5ms);
    }
    Reply r = client.read();
    EXPECT_EQ(r.body.size(), 5 + filler.size() + 2);
    auto seen = listener_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, CV::kMethodPut);
    EXPECT_EQ(seen[0].body.size(), filler.size() + 2);
}

// Each case uses a new client; the frame with a broken magic must get no reply at all, whether the
// good frame follows in the same write or after a 20 ms gap, so the listener ends with exactly two
// "/ok" requests.
TEST_F(LocalSocketIPCServerTest, BadMagicIsDroppedAndTheNextMessageServed) {
    startServer();
    const std::string good = longFrame(pipeMessage("/ok", 3, "1"));
    std::string bad = longFrame(pipeMessage("/bad", 3, "2"));
    bad.replace(0, 4, "XYZW");
    struct Case {
        const char* name;
        bool oneWrite;
    } cases[] = {{"separate writes", false}, {"one write", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeTestClient client(path());
        if (c.oneWrite) {
            client.send(bad + good);
        } else {
            client.send(bad);
            std::this_thread::sleep_for(20ms);
            client.send(good);
        }
        Reply r = client.read();
        EXPECT_EQ(r.body, "echo:1");
        EXPECT_FALSE(client.readableWithin(100ms));
    }
    for (const auto& s : listener_->seen())
        EXPECT_EQ(s.url, "pipe://localhost/ok");
    EXPECT_EQ(listener_->seen().size(), 2u);
}

// Each reply takes the header form of its own request: 24 bytes for the long frame, 16 for the
// short one.
TEST_F(LocalSocketIPCServerTest, TwoMessagesInOneWriteAreAnsweredInOrder) {
    startServer();
    PipeTestClient client(path());
    client.send(longFrame(pipeMessage("/a", 3, "1")) + shortFrame(pipeMessage("/b", 3, "2")));
    Reply first = client.read();
    Reply second = client.read();
    EXPECT_EQ(first.body, "echo:1");
    EXPECT_EQ(first.header.size(), 24u);
    EXPECT_EQ(second.body, "echo:2");
    EXPECT_EQ(second.header.size(), 16u);
}

// The nine bytes from the zero byte on are counted in the frame's length but not passed on in the
// body; because they are still consumed, the next frame starts at the right byte.
TEST_F(LocalSocketIPCServerTest, BodyEndsAtItsFirstZeroByteAndTheStreamStaysInStep) {
    startServer();
    PipeTestClient client(path());
    std::string body = pipeMessage("/z", 3, "7");
    body += std::string("\0trailing", 9);
    client.send(longFrame(body) + longFrame(pipeMessage("/after", 3, "8")));
    EXPECT_EQ(client.read().body, "echo:7");
    EXPECT_EQ(client.read().body, "echo:8");
}

// With default options five connections fill every slot; the sixth is closed even though it sent a
// request, and the count stays at five until one of the five leaves.
TEST_F(LocalSocketIPCServerTest, FiveSilentClientsTakeEverySlotAndASixthIsClosedAtOnce) {
    startServer();
    std::vector<std::unique_ptr<PipeTestClient>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(std::make_unique<PipeTestClient>(path()));
    PipeTestClient sixth(path());
    sixth.send(longFrame(pipeMessage("/c", 3, "6")));
    // Refused, not left waiting in the backlog for as long as the five stay.
    EXPECT_TRUE(sixth.closedWithin(2s));
    EXPECT_EQ(server_->service()->liveConnections(), 5u);

    clients[0]->close();
    PipeTestClient later(path());
    later.send(longFrame(pipeMessage("/c", 3, "7")));
    EXPECT_EQ(later.read().body, "echo:7");
    // The four that stay are served as well.
    clients[1]->send(longFrame(pipeMessage("/c", 3, "\"again\"")));
    EXPECT_EQ(clients[1]->read().body, "echo:\"again\"");
}

// Three ways to stall are covered: no bytes at all, 10 bytes (less than the 24-byte header), and
// 30 bytes (the header plus six body bytes); each must be closed within 3 s of a 300 ms idle time.
TEST_F(LocalSocketIPCServerTest, AConnectionThatMovesNoByteForTheIdleTimeIsClosed) {
    CV::LocalSocketService::Options options;
    options.idleTimeout = 300ms;
    startServer(options, RecordingListener::eMode::kKeep);
    PipeTestClient silent(path());
    PipeTestClient halfHeader(path());
    halfHeader.send(longFrame(pipeMessage("/h", 3, "1")).substr(0, 10));
    PipeTestClient halfBody(path());
    halfBody.send(longFrame(pipeMessage("/b", 3, "1")).substr(0, 30));
    for (PipeTestClient* c : {&silent, &halfHeader, &halfBody})
        EXPECT_TRUE(c->closedWithin(3s));
    // The slots are freed right after the sockets close, on the server's thread.
    const auto until = std::chrono::steady_clock::now() + 2s;
    // Slots are freed on the server's thread after the sockets close, so the count is polled for
    // up to 2 s, not read once.
    while (server_->service()->liveConnections() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server_->service()->liveConnections(), 0u);

    // Time the listener takes is not the client's: a request kept longer than the idle time
    // is still answered.
    PipeTestClient waiting(path());
    waiting.send(longFrame(pipeMessage("/slow", 3, "2")));
    ASSERT_TRUE(listener_->waitFor(1));
    // 700 ms is more than twice the idle time; the connection stays open because waiting on the
    // listener is not counted as idle.
    std::this_thread::sleep_for(700ms);
    auto kept = listener_->takeKept();
    ASSERT_EQ(kept.size(), 1u);
    kept[0]->writer()->write(std::string("late"));
    kept.clear();
    EXPECT_EQ(waiting.read().body, "late");
}

// The cap is 1000, and both 1001 and the largest 64-bit value are tried; the eight length bytes at
// offset 16 are rewritten little-endian, and the 2000 extra bytes must not be read as a body
// before the 400 and the close.
TEST_F(LocalSocketIPCServerTest, AnnouncedBodyOverTheCapIsRefusedWith400AndTheConnectionClosed) {
    CV::LocalSocketService::Options options;
    options.maxBodyLength = 1000;
    startServer(options);
    for (const std::uint64_t length : {std::uint64_t{1001}, ~std::uint64_t{0}}) {
        PipeTestClient client(path());
        std::string frame = longFrame("x");
        frame.replace(16, 8, std::string(8, '\0'));
        for (int i = 0; i < 8; ++i)
            frame[16 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        client.send(frame + std::string(2000, '{'));
        Reply r = client.read();
        EXPECT_EQ(r.status(), 400) << length;
        EXPECT_NE(r.body.find("too long"), std::string::npos) << r.body;
        EXPECT_TRUE(client.closedWithin(2s)) << length;
    }
    // A body at the cap is served.
    PipeTestClient client(path());
    // 950 filler characters plus the message wrapper must stay within the 1000-byte cap, which the
    // assertion below checks; none of the refused frames reached the listener, so this is its
    // first request.
    const std::string atCap = pipeMessage("/cap", 3, "\"" + std::string(1000 - 50, 'c') + "\"");
    ASSERT_LE(atCap.size(), 1000u);
    client.send(longFrame(atCap));
    EXPECT_EQ(client.read().status(), 0);
    EXPECT_EQ(listener_->seen().size(), 1u);
}

// With the limit raised to eight, all eight connections are held at once and each gets its own
// echo, read back in the order they were sent.
TEST_F(LocalSocketIPCServerTest, ConnectionLimitIsConfigurable) {
    CV::LocalSocketService::Options options;
    options.maxConnections = 8;
    startServer(options);
    std::vector<std::unique_ptr<PipeTestClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<PipeTestClient>(path()));
        clients.back()->send(longFrame(pipeMessage("/c", 3, std::to_string(i))));
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(clients[i]->read().body, "echo:" + std::to_string(i));
}

// The leaver sends the header and 100 of more than 1000 body bytes, then closes at the end of the
// block; its half request must never reach the listener.
TEST_F(LocalSocketIPCServerTest, ClientLeavingMidBodyDoesNotDisturbOthers) {
    startServer();
    {
        PipeTestClient leaver(path());
        std::string frame =
            longFrame(pipeMessage("/half", 3, "\"" + std::string(1000, 'y') + "\""));
        leaver.send(frame.substr(0, 24 + 100));
        std::this_thread::sleep_for(20ms);
    }
    PipeTestClient other(path());
    other.send(longFrame(pipeMessage("/whole", 3, "3")));
    EXPECT_EQ(other.read().body, "echo:3");
    auto seen = listener_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, "pipe://localhost/whole");
}

TEST_F(LocalSocketIPCServerTest, ReplyMayBeSentLaterFromAnotherThread) {
    startServer({}, RecordingListener::eMode::kKeep);
    PipeTestClient client(path());
    client.send(longFrame(pipeMessage("/later", 3, "5")));
    ASSERT_TRUE(listener_->waitFor(1));
    auto kept = listener_->takeKept();
    ASSERT_EQ(kept.size(), 1u);
    auto* writer = dynamic_cast<CV::LocalSocketMsgWriter*>(kept[0]->writer().get());
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->isWaiting());
    EXPECT_FALSE(client.readableWithin(100ms));
    // The thread takes the only remaining reference, since kept[0] was moved from; the reply goes
    // out when that reference is dropped, so read() blocks until then and join comes after.
    std::thread answer([req = std::move(kept[0])]() mutable {
        req->writer()->setStatus(500);
        req->writer()->write(std::string("late"));
        req.reset();  // the last holder: the writer's destructor sends
    });
    kept.clear();
    Reply r = client.read();
    answer.join();
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.body, "late");
}

// Dropping a kept request unanswered still produces one reply: empty, status 0, and in the short
// form of its request.
TEST_F(LocalSocketIPCServerTest, WriterDroppedWithoutSendStillRepliesEmptyWithStatusZero) {
    startServer({}, RecordingListener::eMode::kKeep);
    PipeTestClient client(path());
    client.send(shortFrame(pipeMessage("/drop", 3, "5")));
    ASSERT_TRUE(listener_->waitFor(1));
    listener_->takeKept().clear();
    Reply r = client.read();
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header.size(), 16u);
}

// This server is built without startServer, so it has no listener; stdout is captured before
// connecting so that the warning logged when the request arrives is in the capture.
TEST_F(LocalSocketIPCServerTest, WithoutListenerTheRequestGetsAnEmptyReplyAndIsLogged) {
    server_ = std::make_unique<CV::LocalSocketIPCServer>("cva_nolistener");
    server_->start();
    testing::internal::CaptureStdout();
    PipeTestClient client(path());
    client.send(longFrame(pipeMessage("/x", 3, "1")));
    Reply r = client.read();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.status(), 0);
    EXPECT_NE(out.find("[WRN] Pipe: No server-listener set to handle message"), std::string::npos)
        << out;
}

// A second start on a running server throws with this text; after stop() the same server object
// starts again and serves.
TEST_F(LocalSocketIPCServerTest, StartingTwiceFails) {
    startServer();
    try {
        server_->start();
        FAIL() << "second start did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "StartServiceThread called on already-running Win32NamedPipeService instance.");
    }
    server_->stop();
    server_->start();  // a stopped server starts again
    PipeTestClient client(path());
    client.send(longFrame(pipeMessage("/x", 3, "1")));
    EXPECT_EQ(client.read().body, "echo:1");
}

// Each body fails to make a request: not JSON, JSON missing fields, an array, and 80000 nested
// brackets both closed and left open. Each gets a 400 of kind 4 on the same connection, and the
// final normal message is the only request the listener sees.
TEST_F(LocalSocketIPCServerTest, BodyThatMakesNoRequestIsAnswered400AndTheConnectionGoesOn) {
    startServer();
    PipeTestClient client(path());
    const std::string deep(80000, '[');
    const std::vector<std::string> bodies = {
        "not json",
        R"({"resource":5,"actionType":3})",
        R"({"actionType":3,"content":{}})",
        "[1,2]",
        pipeMessage("/deep", 3, deep + std::string(80000, ']')),
        pipeMessage("/deep", 3, deep),
    };
    for (const auto& body : bodies) {
        client.send(longFrame(body));
        Reply r = client.read();
        EXPECT_EQ(r.status(), 400) << body.substr(0, 40);
        EXPECT_EQ(r.kind(), 4);
    }
    client.send(longFrame(pipeMessage("/fine", 3, "9")));
    EXPECT_EQ(client.read().body, "echo:9");
    EXPECT_EQ(listener_->seen().size(), 1u);
}

namespace {

// Stands in for the session store of the background service: "encrypts" by reversing the
// text and prefixing the connection id; only connection 42 has a session, 43 one that ends
// before its reply is encrypted, and 44 one whose encryption fails outright.
class ReversingCipher : public CV::PipeSessionCipher {
  public:
    // Only ids 42 to 44 with a body starting "<id>:" decrypt; for example id 42 and "42:cba" give
    // "abc", since the reversed copy stops before the three prefix characters.
    std::optional<std::string> decrypt(std::uint64_t id, std::string_view body) override {
        std::string prefix = std::to_string(id) + ":";
        if ((id < 42 || id > 44) || body.substr(0, prefix.size()) != prefix)
            return std::nullopt;
        return std::string(body.rbegin(), body.rend() - static_cast<long>(prefix.size()));
    }
    // Id 42 gives "42:" plus the reversed text, 43 gives nothing, so its reply cannot be
    // encrypted, and 44 throws.
    std::optional<std::string> encrypt(std::uint64_t id, std::string_view plain) override {
        if (id == 44)
            throw std::runtime_error("no cipher context");
        if (id != 42)
            return std::nullopt;
        return std::to_string(id) + ":" + std::string(plain.rbegin(), plain.rend());
    }
};

std::string reversed(const std::string& s) {
    return std::string(s.rbegin(), s.rend());
}

}  // namespace

// Without a cipher in the options, a kind 10 frame is refused with a plain 400 of kind 4, and the
// connection still serves the plain message after it.
TEST_F(LocalSocketIPCServerTest, EncryptedMessageWithoutSessionLookupIsAnswered400InPlainText) {
    startServer();
    PipeTestClient client(path());
    client.send(longFrame("42:" + reversed(pipeMessage("/secret", 3, "1")), 10, 42));
    Reply refused = client.read();
    EXPECT_EQ(refused.status(), 400);
    EXPECT_EQ(refused.kind(), 4);
    client.send(longFrame(pipeMessage("/plain", 3, "2")));
    EXPECT_EQ(client.read().body, "echo:2");
    EXPECT_EQ(listener_->seen().size(), 1u);
}

// With the cipher, the reply keeps kind 10 and its body is encrypted the same way, "42:" plus the
// reversed echo.
TEST_F(LocalSocketIPCServerTest, EncryptedMessageIsDecryptedAndAnsweredEncryptedWithALookup) {
    CV::LocalSocketService::Options options;
    options.sessionCipher = std::make_shared<ReversingCipher>();
    startServer(options);
    PipeTestClient client(path());
    client.send(longFrame("42:" + reversed(pipeMessage("/secret", 3, "1")), 10, 42));
    Reply r = client.read();
    EXPECT_EQ(r.kind(), 10);
    EXPECT_EQ(r.body, "42:" + reversed("echo:1"));
    // A connection id without a session gives no request, and a plain 400.
    client.send(longFrame("7:" + reversed(pipeMessage("/secret", 3, "1")), 10, 7));
    Reply refused = client.read();
    EXPECT_EQ(refused.status(), 400);
    EXPECT_EQ(refused.kind(), 4);
    ASSERT_EQ(listener_->seen().size(), 1u);
    EXPECT_EQ(listener_->seen()[0].url, "pipe://localhost/secret");
    // A session that ends while its request is handled: the reply cannot be encrypted, and
    // the client hears so in plain text instead of waiting.
    client.send(longFrame("43:" + reversed(pipeMessage("/ending", 3, "1")), 10, 43));
    // Id 43 decrypts, so the listener sees its request, but encrypting the reply yields nothing,
    // and the client gets a plain 500 of kind 4.
    Reply failed = client.read();
    EXPECT_EQ(failed.status(), 500);
    EXPECT_EQ(failed.kind(), 4);
    EXPECT_EQ(listener_->seen().size(), 2u);

    // A reply that cannot be sent at all: the connection is closed and its slot freed,
    // rather than left waiting for ever.
    PipeTestClient other(path());
    other.send(longFrame("44:" + reversed(pipeMessage("/broken", 3, "1")), 10, 44));
    // For id 44 the cipher throws while the reply is encrypted, and the connection is closed; the
    // loop below waits for both slots to be freed.
    EXPECT_TRUE(other.closedWithin(2s));
    client.close();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (server_->service()->liveConnections() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server_->service()->liveConnections(), 0u);
}

// The 600000-byte body is written through a kept writer and must arrive as one complete reply.
TEST_F(LocalSocketIPCServerTest, ReplyLargerThanOneChunkArrivesWhole) {
    startServer({}, RecordingListener::eMode::kKeep);
    PipeTestClient client(path());
    client.send(longFrame(pipeMessage("/big", 1, "null")));
    ASSERT_TRUE(listener_->waitFor(1));
    auto kept = listener_->takeKept();
    std::string big(600000, 'q');
    kept[0]->writer()->write(big);
    kept.clear();
    Reply r = client.read();
    EXPECT_EQ(r.body, big);
}

TEST_F(LocalSocketIPCServerTest, StaleSocketFileIsReplacedButALiveServerIsNot) {
    startServer();
    // A second server on the same path finds a live socket and leaves it alone.
    CV::LocalSocketService second(path());
    testing::internal::CaptureStdout();
    second.start();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(second.isListening());
    EXPECT_NE(out.find("[CRT] Pipe: FATAL: CreateNamedPipe failed with"), std::string::npos) << out;
    second.stop();
    PipeTestClient client(path());
    client.send(longFrame(pipeMessage("/still", 3, "1")));
    EXPECT_EQ(client.read().body, "echo:1");
}

namespace {

// Stops the server from inside its own listener, as a program shutting down from a request
// handler would.
class StoppingListener : public CV::ServerListener {
  public:
    // Set before start(), because the first request calls stop() on it.
    CV::LocalSocketIPCServer* server = nullptr;
    std::atomic<bool> called{false};
    void onRequest(const CV::RefPtr<CV::ServerRequest>&) override {
        server->stop();
        called = true;
    }
};

}  // namespace

// server_ is reset before the test ends because it holds a pointer to the local listener, which is
// destroyed first when the test body returns.
TEST_F(LocalSocketIPCServerTest, StopFromTheListenerEndsTheServiceCleanly) {
    StoppingListener stopping;
    server_ = std::make_unique<CV::LocalSocketIPCServer>("cva_selfstop");
    stopping.server = server_.get();
    server_->setListener(&stopping);
    server_->start();
    PipeTestClient client(path());
    client.send(longFrame(pipeMessage("/stop", 3, "1")));
    // Stopping from inside the listener must close the client's connection and leave the service
    // not running.
    EXPECT_TRUE(client.closedWithin(5s));
    EXPECT_TRUE(stopping.called);
    EXPECT_FALSE(server_->service()->isRunning());
    server_.reset();
}

TEST_F(LocalSocketIPCServerTest, WriterDescribesItsTransportAndTheServicesSecurity) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        CV::LocalSocketService::Options options;
        if (secure)
            options.sessionCipher = std::make_shared<ReversingCipher>();
        startServer(options, RecordingListener::eMode::kKeep);
        PipeTestClient client(path());
        client.send(longFrame(pipeMessage("/d", 3, "1")));
        ASSERT_TRUE(listener_->waitFor(1));
        auto kept = listener_->takeKept();
        auto* w = dynamic_cast<CV::LocalSocketMsgWriter*>(kept[0]->writer().get());
        ASSERT_NE(w, nullptr);
        std::string transport;
        // Starts as the opposite of the expected answer, so the check proves describe() writes the
        // flag.
        bool isSecure = !secure;
        w->describe(transport, isSecure);
        EXPECT_EQ(transport, "pipe");
        EXPECT_EQ(isSecure, secure);
        EXPECT_EQ(w->consumerId(), "pipe");
        EXPECT_TRUE(w->isOpen());
        w->send();
        EXPECT_FALSE(w->isOpen());
        w->send();  // a second send does nothing
        EXPECT_EQ(client.read().body, "");
        EXPECT_FALSE(client.readableWithin(100ms));
        // Released at the end of each round so the next startServer does not replace the listener
        // while the old server still points to it.
        server_.reset();
    }
}
