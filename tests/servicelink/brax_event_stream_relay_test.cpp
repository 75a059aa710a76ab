// The event stream relay against real sockets: registration through the in-process service
// stand-in, events framed by hand and sent to the relay's callback socket.
#include "servicelink/brax_event_stream_relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logger.h"
#include "platform/current_process.h"
#include "tests/foundation/pipe_test_client.h"
#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::BraxTestPeer;
using tolva::test::PeerReply;
using tolva::test::PeerRequest;
using tolva::test::PipeTestClient;
using tolva::test::TempHome;

// Records what reaches the interface, as (topic, compact JSON of the payload).
class RecordingDispatcher : public CV::RemoteEventDispatcher {
  public:
    // Returns a lambda bound to this recorder. Each call first checks that the relay holds the
    // dispatcher's lock, then stores the topic and the payload as compact JSON.
    Dispatch eventDispatcher() override {
        // The probe runs on a separate thread. A try_lock from the thread that already holds the
        // lock cannot show whether someone else holds it; only another thread's failing try_lock
        // proves the relay still holds the lock during hand-over.
        return [this](const std::string& name, const CV::Serializable& payload) {
            // The relay holds the dispatcher's lock around each hand-over: another thread
            // cannot take it now.
            const bool heldElsewhere = std::async(std::launch::async, [this] {
                                           // If the probe gets the lock, no one held it. It
                                           // releases the lock at once and reports false, so the
                                           // EXPECT below fails for this event.
                                           if (!dispatchLock().try_lock())
                                               return true;
                                           dispatchLock().unlock();
                                           return false;
                                       }).get();
            EXPECT_TRUE(heldElsewhere);
            // The document starts as an empty object, so a payload that writes no members is
            // recorded as "{}". The event-routing cases rely on this for null and array bodies.
            CV::json::Document doc;
            doc.SetObject();
            payload.serialize(doc, doc.GetAllocator());
            // events_ is shared with waitFor on the test thread. The push and the notify happen
            // under lock_, so a waiter rechecking its predicate always sees the new size.
            std::lock_guard<std::mutex> hold(lock_);
            events_.emplace_back(name, CV::json::write(doc));
            changed_.notify_all();
        };
    }

    // Waits at most ten seconds for at least count events and returns a copy either way. On a
    // timeout the caller's comparison fails instead of the test hanging.
    std::vector<std::pair<std::string, std::string>> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(10), [&] { return events_.size() >= count; });
        return events_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// One object serves as both the system target and the external-tool target. Every call is appended
// as a tagged string, so a test can check the order of both kinds in one vector. The lock is there
// because calls arrive from the relay's thread.
class RecordingTargets : public CV::BraxSystemEventTarget, public CV::BraxExternalToolEventTarget {
  public:
    // An empty reason is recorded as "shutdown:". The system-topic test expects that for bodies
    // without a string reason.
    void requestShutdown(const std::string& reason) override { add("shutdown:" + reason); }
    void reloadInterface() override { add("reload"); }
    void externalToolProgress(const CV::json::Value& body) override {
        add("progress:" + CV::json::write(body));
    }
    void externalToolCompletion(const CV::json::Value& body) override {
        add("completion:" + CV::json::write(body));
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }

  private:
    void add(std::string s) {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back(std::move(s));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// Compact text of a recorded request's content, used for comparison and in failure messages.
std::string contentOf(const PeerRequest& r) {
    return r.content.serialize(false);
}

// Sends one event to the callback socket and waits for the server's reply, as the service does.
void sendEvent(const std::string& socketPath, const std::string& resource,
               const std::string& contentJson) {
    PipeTestClient client(socketPath);
    // Action type 3 is the same one the registration test expects on the relay's own requests.
    client.send(tolva::test::longFrame(tolva::test::pipeMessage(resource, 3, contentJson)));
    // Reading the reply before returning means the next event is not sent until this one has been
    // answered. The marker technique in the tests depends on that ordering.
    client.read();
}

// Each test gets a private HOME and a log file that the relay's log component writes to.
class RelayTest : public testing::Test {
  protected:
    // The relay's log component is removed before the default path is set. This keeps the
    // component from staying tied to an earlier test's file; the component is dropped again in
    // TearDown.
    void SetUp() override {
        logFile_ = home_.path() / "relay.log";
        auto& logger = CV::Logger::instance();
        logger.removeComponent(CV::BraxEventStreamRelay::kLogComponent);
        logger.setDefaultPath(logFile_.string());
        peer_ = std::make_unique<BraxTestPeer>();
    }
    void TearDown() override {
        peer_.reset();
        auto& logger = CV::Logger::instance();
        logger.removeComponent(CV::BraxEventStreamRelay::kLogComponent);
        logger.setDefaultPath("");
    }

    // Every call installs a new handler for the listener resource with status 200. A later call
    // replaces the reply, as the reconnect test does to hand out a second id.
    void registerAnswer(const std::string& reply) {
        peer_->on(CV::BraxEventStreamRelay::kListenerResource,
                  [reply](const PeerRequest&) { return PeerReply(200, reply); });
    }
    // Reads the whole log. Tests that need only new lines remember the size beforehand and take
    // the substring after it.
    std::string log() const { return tolva::test::readFile(logFile_); }

    TempHome home_;
    fs::path logFile_;
    std::unique_ptr<BraxTestPeer> peer_;
    RecordingTargets targets_;
};

TEST_F(RelayTest, RegistersItsCallbackSocketAndKeepsTheAssignedIdAndUuid) {
    registerAnswer(R"({"eventStreamRequestId":7,"eventStreamUuid":"u-7"})");
    CV::BraxEventStreamRelay relay(&targets_, &targets_);
    relay.initialize(std::make_shared<RecordingDispatcher>());

    const std::string expectedPath =
        (home_.path() / "").string();  // the pipe folder lies inside the temporary HOME
    // rfind starting at position 0 returns 0 only when the channel path begins with the prefix.
    EXPECT_EQ(relay.channelPath().rfind(expectedPath, 0), 0u) << relay.channelPath();
    EXPECT_EQ(fs::path(relay.channelPath()).filename().string(),
              "cva_" + std::to_string(platform::currentProcessId()));
    EXPECT_EQ(relay.eventStreamRequestId(), 7);
    EXPECT_EQ(relay.eventStreamUuid(), "u-7");

    // The socket is open to our own user only; the peer check does the rest.
    const auto perms = fs::status(relay.channelPath()).permissions();
    // All group and other permission bits must be clear; only owner bits may remain.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    ASSERT_EQ(peer_->count(CV::BraxEventStreamRelay::kListenerResource), 1u);
    for (const auto& r : peer_->requests()) {
        if (r.resource != CV::BraxEventStreamRelay::kListenerResource)
            continue;
        EXPECT_EQ(r.actionType, 3);
        // The registration goes out on connection id 0.
        EXPECT_EQ(r.frame.connectionId, 0u);
        // No session fields: exactly the channel.
        ASSERT_TRUE(r.content.is<picojson::object>());
        // Exactly two members are allowed, so any extra field added to the registration fails
        // here.
        EXPECT_EQ(r.content.get<picojson::object>().size(), 2u) << contentOf(r);
        EXPECT_EQ(r.content.get("channelPath").to_str(), relay.channelPath());
        EXPECT_EQ(r.content.get("channelType").to_str(), "local_ipc");
    }
    const std::string text = log();
    // Each line is searched for independently; their order in the log is not checked.
    for (const char* line :
         {"Initializing brax event stream relay...", "Creating event responder service",
          "Creating Brax connection.", "Checking for response to event stream listener request",
          "Parsing Brax response", "Received event stream request id: 7 (uuid: u-7)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(RelayTest, RegistrationRepliesWithoutAUsableIdFail) {
    // parseErrorLogged says whether this reply should add the parse-error line. Ids of 0 or -3 and
    // a missing or empty uuid parse cleanly but are still refused. A missing id, a string id or
    // non-JSON text log the parse error. An empty reply throws without that line.
    struct Case {
        const char* reply;
        bool parseErrorLogged;
    } cases[] = {
        {R"({"eventStreamRequestId":0,"eventStreamUuid":"x"})", false},
        {R"({"eventStreamRequestId":-3,"eventStreamUuid":"x"})", false},
        {R"({"eventStreamUuid":"x"})", true},
        {R"({"eventStreamRequestId":"5","eventStreamUuid":"x"})", true},
        // Without a uuid the registration could never be checked.
        {R"({"eventStreamRequestId":4})", false},
        {R"({"eventStreamRequestId":4,"eventStreamUuid":""})", false},
        {R"(not json)", true},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        registerAnswer(c.reply);
        // The log size is taken before this case, so only the text this case adds is checked.
        const auto before = log().size();
        // A relay built without targets; registration does not depend on them.
        CV::BraxEventStreamRelay relay;
        try {
            relay.initialize(std::make_shared<RecordingDispatcher>());
            ADD_FAILURE() << "initialize did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "eventStreamListener: Could not connect to Brax");
        }
        const std::string added = log().substr(before);
        EXPECT_EQ(added.find("Error parsing event stream response") != std::string::npos,
                  c.parseErrorLogged)
            << added;
    }
}

TEST_F(RelayTest, ACallbackSocketThatCannotBeCreatedFails) {
    registerAnswer(R"({"eventStreamRequestId":7,"eventStreamUuid":"u-7"})");
    CV::BraxEventStreamRelay relay;
    // A 200-character name exceeds the fixed size of a Unix socket address, so creating the socket
    // fails. This happens before any registration request, hence the zero count and the
    // disconnected state.
    relay.setPipeName(std::string(200, 'x'));  // longer than a socket address holds
    try {
        relay.initialize(std::make_shared<RecordingDispatcher>());
        ADD_FAILURE() << "initialize did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "eventStreamListener: Could not create responder service");
    }
    EXPECT_EQ(peer_->count(CV::BraxEventStreamRelay::kListenerResource), 0u);
    EXPECT_FALSE(relay.isConnected());
}

TEST_F(RelayTest, EventsReachTheDispatcherUnderTheTopicAfterTheLastSlash) {
    registerAnswer(R"({"eventStreamRequestId":7,"eventStreamUuid":"u-7"})");
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    CV::BraxEventStreamRelay relay(&targets_, &targets_);
    relay.initialize(dispatcher);

    struct Case {
        const char* resource;
        const char* content;
        // The topic is the text after the last slash. "/" and "/events/" leave it empty, and those
        // events are dropped. Non-object bodies such as null or [1,2] reach the dispatcher as
        // "{}".
        const char* topic;  // nullptr: ignored
        const char* body;
    } cases[] = {
        {"/brax/v1/eventstream/brax.activity.progress", R"({"task":{"taskId":3},"n":1.5})",
         "brax.activity.progress", R"({"task":{"taskId":3},"n":1.5})"},
        {"/a/b", R"({"x":"y"})", "b", R"({"x":"y"})"},
        {"/", R"({"x":1})", nullptr, nullptr},
        {"/events/", R"({"x":2})", nullptr, nullptr},
        {"/events/Sys.Brax.Reload", "{}", "Sys.Brax.Reload", "{}"},  // compared case-sensitively
        {"/events/no.body", "null", "no.body", "{}"},
        {"/events/not.an.object", "[1,2]", "not.an.object", "{}"},
    };
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& c : cases) {
        sendEvent(relay.channelPath(), c.resource, c.content);
        // Only cases with a topic are expected at the dispatcher.
        if (c.topic)
            expected.emplace_back(c.topic, c.body);
    }
    // A marker last: events are handled in order, so everything before it has been seen.
    sendEvent(relay.channelPath(), "/events/marker", "{}");
    expected.emplace_back("marker", "{}");
    // waitFor returns once as many events as expected have arrived. The vector comparison then
    // checks both content and order.
    EXPECT_EQ(dispatcher->waitFor(expected.size()), expected);
    // None of the topics matched a system topic in lower case, so no target was called.
    EXPECT_TRUE(targets_.calls().empty());
}

TEST_F(RelayTest, SystemTopicsGoToTheControllerAndTheDeploymentManagerOnly) {
    registerAnswer(R"({"eventStreamRequestId":7,"eventStreamUuid":"u-7"})");
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    CV::BraxEventStreamRelay relay(&targets_, &targets_);
    relay.initialize(dispatcher);

    // Three shutdown requests cover a string reason, no reason and a numeric reason. Only the
    // first yields a reason; the others record "shutdown:".
    sendEvent(relay.channelPath(), "/e/sys.brax.request-shutdown", R"({"reason":"update"})");
    sendEvent(relay.channelPath(), "/e/sys.brax.request-shutdown", "{}");
    sendEvent(relay.channelPath(), "/e/sys.brax.request-shutdown", R"({"reason":5})");
    sendEvent(relay.channelPath(), "/e/sys.brax.reload", "{}");
    sendEvent(relay.channelPath(), "/e/sys.helpertool.progress", R"({"pct":40})");
    sendEvent(relay.channelPath(), "/e/sys.helpertool.completion", R"({"ok":true})");
    sendEvent(relay.channelPath(), "/e/marker", "{}");

    // The marker is the only event the dispatcher may see. Because events are handled in order,
    // once it has arrived all six system events have already reached the targets.
    const auto events = dispatcher->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "marker");
    EXPECT_EQ(targets_.calls(),
              (std::vector<std::string>{"shutdown:update", "shutdown:", "shutdown:", "reload",
                                        R"(progress:{"pct":40})", R"(completion:{"ok":true})"}));
}

TEST_F(RelayTest, SystemTopicsWithoutTargetsAreDroppedNotDispatched) {
    registerAnswer(R"({"eventStreamRequestId":7,"eventStreamUuid":"u-7"})");
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    // No targets are given, so the system topics have nowhere to go. They must still not fall
    // through to the dispatcher.
    CV::BraxEventStreamRelay relay;
    relay.initialize(dispatcher);
    sendEvent(relay.channelPath(), "/e/sys.brax.reload", "{}");
    sendEvent(relay.channelPath(), "/e/sys.helpertool.progress", "{}");
    sendEvent(relay.channelPath(), "/e/marker", "{}");
    const auto events = dispatcher->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "marker");
}

TEST_F(RelayTest, ManyEventsOnSeveralConnectionsKeepTheirOrder) {
    registerAnswer(R"({"eventStreamRequestId":7,"eventStreamUuid":"u-7"})");
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    CV::BraxEventStreamRelay relay(&targets_, &targets_);
    relay.initialize(dispatcher);
    constexpr int kEvents = 300;
    // A sender that keeps its connection: one request after another, each answered.
    PipeTestClient client(relay.channelPath());
    for (int i = 0; i < kEvents; ++i) {
        client.send(tolva::test::longFrame(
            tolva::test::pipeMessage("/brax/v1/eventstream/brax.activity.progress", 3,
                                     "{\"i\":" + std::to_string(i) + "}")));
        client.read();
    }
    const auto events = dispatcher->waitFor(kEvents);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
    // Payload i must sit at position i, for example {"i":42} at index 42.
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(events[i].second, "{\"i\":" + std::to_string(i) + "}");
}

TEST_F(RelayTest, IsConnectedAsksTheServiceAndFailsWhenItStopped) {
    registerAnswer(R"({"eventStreamRequestId":9,"eventStreamUuid":"u-9"})");
    peer_->on(CV::BraxEventStreamRelay::kValidateResource,
              [](const PeerRequest&) { return PeerReply(200, "{}"); });
    CV::BraxEventStreamRelay relay;
    // Before initialize there is no server, so this returns false.
    EXPECT_FALSE(relay.isConnected());  // no server yet
    relay.initialize(std::make_shared<RecordingDispatcher>());

    EXPECT_TRUE(relay.isConnected());
    ASSERT_EQ(peer_->count(CV::BraxEventStreamRelay::kValidateResource), 1u);
    for (const auto& r : peer_->requests()) {
        if (r.resource == CV::BraxEventStreamRelay::kValidateResource) {
            // Validation sends only the uuid, not the id.
            EXPECT_EQ(contentOf(r), R"({"eventStreamUuid":"u-9"})");
        }
    }

    peer_.reset();  // the service stops
    EXPECT_FALSE(relay.isConnected());
    EXPECT_NE(log().find("Brax failed to validate eventStreamUuid u-9"), std::string::npos)
        << log();
    // The registration is kept: with no service there is nothing to register with.
    EXPECT_EQ(relay.eventStreamRequestId(), 9);
    EXPECT_EQ(relay.eventStreamUuid(), "u-9");
}

TEST_F(RelayTest, IsConnectedRegistersAgainWhenTheServiceAnswersButNoLongerKnowsUs) {
    // Traces: validation 404 with a working handshake leads to a second registration, which yields
    // id 1, "u-new" and a connected relay. Validation 500 with a failing handshake does not
    // register again and leaves the relay disconnected. Validation 404 with the second
    // registration refused (400) makes two requests but keeps 9 and "u-9" and is not connected.
    struct Case {
        const char* what;
        std::uint16_t validateStatus;
        bool handshakeAnswers;
        std::uint16_t secondRegistrationStatus;
        bool connected;
        bool registeredAgain;
    } const cases[] = {
        {"still known", 200, true, 200, true, false},
        {"restarted service: 404", 404, true, 200, true, true},
        {"other failure, the service answers a handshake", 500, true, 200, true, true},
        {"other failure, no handshake either", 500, false, 200, false, false},
        {"restarted service refuses the new registration", 404, true, 400, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_.reset();  // a fresh stand-in for each case
        peer_ = std::make_unique<BraxTestPeer>();
        // The counter is shared through a pointer because the handler is copied. The first call
        // always gives the original registration; later calls follow secondRegistrationStatus.
        auto registrations = std::make_shared<int>(0);
        peer_->on(
            CV::BraxEventStreamRelay::kListenerResource, [registrations, c](const PeerRequest&) {
                const int n = ++*registrations;
                if (n == 1)
                    return PeerReply(200, R"({"eventStreamRequestId":9,"eventStreamUuid":"u-9"})");
                if (c.secondRegistrationStatus != 200)
                    return PeerReply(c.secondRegistrationStatus, "refused");
                return PeerReply(200, R"({"eventStreamRequestId":1,"eventStreamUuid":"u-new"})");
            });
        peer_->on(CV::BraxEventStreamRelay::kValidateResource,
                  [c](const PeerRequest&) { return PeerReply(c.validateStatus, "{}"); });
        // A 503 handshake reply stands for a service that is shutting down.
        if (!c.handshakeAnswers) {
            peer_->on("/brax/v1/handshake",
                      [](const PeerRequest&) { return PeerReply(503, "stopping"); });
        }
        CV::BraxEventStreamRelay relay;
        relay.initialize(std::make_shared<RecordingDispatcher>());

        EXPECT_EQ(relay.isConnected(), c.connected);
        const auto listenerRequests = peer_->count(CV::BraxEventStreamRelay::kListenerResource);
        // One registration request when validation passes or the handshake fails; otherwise a
        // second attempt is made, whether or not it succeeds.
        EXPECT_EQ(listenerRequests, c.validateStatus == 200 || !c.handshakeAnswers ? 1u : 2u);
        EXPECT_EQ(relay.eventStreamRequestId(), c.registeredAgain ? 1 : 9);
        EXPECT_EQ(relay.eventStreamUuid(), c.registeredAgain ? "u-new" : "u-9");
        // Registered again: the same callback socket.
        std::set<std::string> channels;
        for (const auto& r : peer_->requests())
            if (r.resource == CV::BraxEventStreamRelay::kListenerResource)
                channels.insert(r.content.get("channelPath").to_str());
        EXPECT_EQ(channels, std::set<std::string>{relay.channelPath()});
    }
}

TEST_F(RelayTest, EventsArriveOnTheSameSocketAfterRegisteringAgain) {
    registerAnswer(R"({"eventStreamRequestId":3,"eventStreamUuid":"u-3"})");
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    CV::BraxEventStreamRelay relay;
    // Without an earlier initialize, reconnect returns false and sends no registration request.
    EXPECT_FALSE(relay.reconnect());  // nothing to register yet
    EXPECT_EQ(peer_->count(CV::BraxEventStreamRelay::kListenerResource), 0u);
    relay.initialize(dispatcher);
    const std::string channel = relay.channelPath();

    // The new answer replaces the old one, so the second registration hands out id 4 and uuid
    // "u-4".
    registerAnswer(R"({"eventStreamRequestId":4,"eventStreamUuid":"u-4"})");
    ASSERT_TRUE(relay.reconnect());
    EXPECT_EQ(relay.eventStreamRequestId(), 4);
    EXPECT_EQ(relay.eventStreamUuid(), "u-4");
    EXPECT_EQ(relay.channelPath(), channel);
    // An event sent to the original channel after re-registering still reaches the dispatcher.
    sendEvent(channel, "/brax/v1/events/brax.activity.progress", R"({"taskId":1})");
    const auto events = dispatcher->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "brax.activity.progress");
}

TEST_F(RelayTest, ARelayThatNeverRegisteredIsNotConnected) {
    registerAnswer(R"({"eventStreamRequestId":4})");  // refused: no uuid
    CV::BraxEventStreamRelay relay;
    EXPECT_THROW(relay.initialize(std::make_shared<RecordingDispatcher>()), std::runtime_error);
    // Registration never succeeded, so isConnected reports false without sending any validation
    // request.
    EXPECT_FALSE(relay.isConnected());
    EXPECT_EQ(peer_->count(CV::BraxEventStreamRelay::kValidateResource), 0u);
}

TEST(BraxAddEventStreamListenerResponse, ReadsAndWritesItsTwoMembers) {
    // Traces: 12.9 is truncated to 12. A numeric uuid is accepted and read as empty.
    // 9007199254740993 is one above 2^53, which a double cannot hold exactly, so the exact value
    // shows the id is read as an integer. 1e300 lies outside the int64 range and fails, as do null
    // and a top-level array.
    struct Case {
        const char* json;
        bool ok;
        std::int64_t id;
        const char* uuid;
    } cases[] = {
        {R"({"eventStreamRequestId":12,"eventStreamUuid":"a-b"})", true, 12, "a-b"},
        {R"({"eventStreamRequestId":12.9})", true, 12, ""},
        {R"({"eventStreamRequestId":12,"eventStreamUuid":3})", true, 12, ""},
        {R"({"eventStreamRequestId":9007199254740993})", true, 9007199254740993, ""},
        {R"({"eventStreamRequestId":1e300})", false, 0, ""},
        {R"({"eventStreamRequestId":null})", false, 0, ""},
        {R"([])", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        CV::BraxAddEventStreamListener_Response r;
        EXPECT_EQ(r.deserialize(CV::json::parse(c.json)), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(r.eventStreamRequestId, c.id);
        EXPECT_EQ(r.eventStreamUuid, c.uuid);
        // The values are written back and read again, and must survive the round trip unchanged.
        CV::json::Document out;
        out.SetObject();
        r.serialize(out, out.GetAllocator());
        CV::BraxAddEventStreamListener_Response back;
        ASSERT_TRUE(back.deserialize(out));
        EXPECT_EQ(back.eventStreamRequestId, c.id);
        EXPECT_EQ(back.eventStreamUuid, c.uuid);
    }
}

}  // namespace
