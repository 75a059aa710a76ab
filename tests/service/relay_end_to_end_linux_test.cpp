// The manager's side against the real brax-service: the event stream relay and
// tolva-cli watch receiving installs' events (also after the service restarted), and the
// handshake's sign-in addresses leading to the service's identity provider.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// clang-format off
#include "foundation/asio.h"
// clang-format on
#include <fcntl.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "servicelink/brax_event_stream_relay.h"
#include "servicelink/brax_handshake.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

// Starts the real service with ServiceProcess and tests the manager's side against it. A
// BraxEventStreamRelay hands each event to a Recorder, which stores it as JSON text and wakes
// waiters, while tolva-cli watch runs as a separate process whose output is checked for printed
// events. Installs are started through the deploy resource or through tolva-cli install, and the
// tests wait for brax.activity.completed before checking task ids. One test restarts the service
// between registration and install, and the last follows the identity provider address from the
// handshake. environ passes this process's environment, including what TempHome set, to the
// spawned watcher.
extern char** environ;

namespace {

using namespace std::chrono_literals;

class Recorder : public CV::RemoteEventDispatcher {
  public:
    // The payload is serialized into a new JSON object before the lock is taken; only the append
    // and the notify happen under the lock.
    Dispatch eventDispatcher() override {
        return [this](const std::string& topic, const CV::Serializable& payload) {
            CV::json::Document d;
            d.SetObject();
            payload.serialize(d, d.GetAllocator());
            std::lock_guard<std::mutex> hold(lock_);
            events_.emplace_back(topic, CV::json::write(d));
            changed_.notify_all();
        };
    }
    // Waits up to 60 s for any event of the topic. It returns a copy of all events received so far
    // whether or not the topic arrived, so callers must check the contents.
    std::vector<std::pair<std::string, std::string>> waitForTopic(const std::string& topic) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, 60s, [&] {
            for (const auto& e : events_)
                if (e.first == topic)
                    return true;
            return false;
        });
        return events_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

TEST(RelayEndToEnd, RelayAndWatchReceiveInstallEventsFromTheRealService) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
    tolva::test::ServiceProcess service;

    auto recorder = std::make_shared<Recorder>();
    CV::BraxEventStreamRelay relay;
    relay.initialize(recorder);
    // initialize registers the relay, which gives a request id of at least 1 and a uuid.
    ASSERT_GE(relay.eventStreamRequestId(), 1);
    EXPECT_FALSE(relay.eventStreamUuid().empty());
    EXPECT_TRUE(relay.isConnected());

    // tolva-cli watch beside the relay.
    const auto out = home.path() / "watch.out", err = home.path() / "watch.err";
    std::string program = TOLVA_TEST_CLI_PROGRAM, command = "watch";
    char* argv[] = {program.data(), command.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The watcher's stdout and stderr go to files that are created or truncated with mode 0600, so
    // the test can poll them.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t watch = -1;
    ASSERT_EQ(posix_spawn(&watch, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Polls stderr for up to 500 × 20 ms = 10 s, so the install only starts once the watcher is
    // listening.
    for (int i = 0;
         i < 500 && tolva::test::readFile(err).find("watching events") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(tolva::test::readFile(err).find("watching events"), std::string::npos)
        << tolva::test::readFile(err);

    picojson::object c;
    c["package_identifier"] = picojson::value("com.tolva.demo-notebook");
    // Passing the relay's request id sends this task's events to the relay.
    c["eventStreamRequestId"] = picojson::value(static_cast<double>(relay.eventStreamRequestId()));
    c["version_criteria"] = picojson::value("");
    c["deployment_type"] = picojson::value("install");
    const auto reply =
        tolva::test::parseObject(tolva::test::request("/brax/v1/products/deploy", c));
    const auto taskId = static_cast<std::int64_t>(
        tolva::test::number(reply.at("taskRecord").get<picojson::object>(), "taskId"));
    ASSERT_GE(taskId, 1);

    const auto events = recorder->waitForTopic("brax.activity.completed");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "brax.activity.completed");
    std::size_t progress = 0;
    for (const auto& [topic, body] : events) {
        auto doc = CV::json::parse(body);
        // Every recorded event, progress or completed, must belong to the deployed task.
        EXPECT_EQ(CV::json::getInt(CV::json::getObject(doc, "task"), "taskId"), taskId) << body;
        // The comparison is a bool that adds 0 or 1, so this counts the progress events.
        progress += topic == "brax.activity.progress";
    }
    EXPECT_GE(progress, 1u);

    // The relay's task was its own process's: the watcher (another process) prints the
    // events of an install from the command line, which has no listener of its own.
    tolva::test::ChildProcess install(
        {TOLVA_TEST_CLI_PROGRAM, "install", "com.tolva.demo-sketchpad", "--no-wait"}, "install");
    ASSERT_EQ(install.wait(60s), 0) << install.err();
    std::string printed;
    for (int i = 0; i < 500; ++i) {
        printed = tolva::test::readFile(out);
        if (printed.find("\"topic\":\"brax.activity.completed\"") != std::string::npos)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(printed.find("{\"topic\":\"brax.activity.progress\",\"body\":{"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("\"topic\":\"brax.activity.completed\""), std::string::npos) << printed;
    ::kill(watch, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(watch, &status, 0), watch);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // With the service gone, the registration no longer validates.
    service.stop();
    // Once the service is gone, isConnected reports false.
    EXPECT_FALSE(relay.isConnected());
}

TEST(RelayEndToEnd, AfterAServiceRestartTheRelayAndWatchRegisterAgainByThemselves) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
    tolva::test::ServiceProcess service;
    auto recorder = std::make_shared<Recorder>();
    CV::BraxEventStreamRelay relay;
    relay.initialize(recorder);
    const std::string before = relay.eventStreamUuid();
    tolva::test::ChildProcess watch({TOLVA_TEST_CLI_PROGRAM, "watch"}, "watch");
    ASSERT_TRUE(watch.waitForErr("watching events", 60s)) << watch.err();

    service.stop();
    // The restarted service has no registrations. The relay's next isConnected registers again by
    // itself and gets a new uuid, and a second call keeps that uuid.
    service.start();  // knows no listeners
    EXPECT_TRUE(relay.isConnected());
    const std::string after = relay.eventStreamUuid();
    EXPECT_NE(after, before);
    EXPECT_GE(relay.eventStreamRequestId(), 1);
    EXPECT_TRUE(relay.isConnected());  // known now: no further registration
    EXPECT_EQ(relay.eventStreamUuid(), after);
    // The watcher also registers again by itself and reports this on stderr.
    ASSERT_TRUE(watch.waitForErr("watching events again", 60s)) << watch.err();

    // A command-line install reaches both (they are its user's listeners).
    tolva::test::ChildProcess install(
        {TOLVA_TEST_CLI_PROGRAM, "install", "com.tolva.demo-notebook", "--no-wait"}, "install");
    ASSERT_EQ(install.wait(60s), 0) << install.err();
    const auto taskId = static_cast<std::int64_t>(
        tolva::test::number(tolva::test::parseObject(install.out()), "taskId"));
    ASSERT_GE(taskId, 1);
    const auto events = recorder->waitForTopic("brax.activity.completed");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "brax.activity.completed");
    EXPECT_EQ(CV::json::getInt(CV::json::parse(events.back().second), "taskId"), taskId);
    EXPECT_TRUE(watch.waitForOut(
        [](const std::string& out) {
            return out.find("\"topic\":\"brax.activity.completed\"") != std::string::npos;
        },
        60s))
        << watch.out();
    // signal sends SIGTERM and returns the exit status, which must be 0.
    EXPECT_EQ(watch.signal(SIGTERM, 60s), 0);
}

TEST(RelayEndToEnd, TheHandshakesSignInAddressesLeadToTheIdentityProvider) {
    tolva::test::TempHome home;
    tolva::test::ServiceProcess service;
    CV::BraxHandshakeResult r;
    ASSERT_EQ(CV::runHandshake(r), 0);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(r.urlIdP.rfind(prefix, 0), 0u) << r.urlIdP;
    EXPECT_EQ(r.urlProfile, r.urlIdP + "/oauth2/userinfo");
    EXPECT_FALSE(r.o2ClientId.empty());
    EXPECT_FALSE(r.o2ClientSec.empty());
    // stoi stops at the end of the digits, so the text after the prefix yields the port.
    const auto port = static_cast<unsigned short>(std::stoi(r.urlIdP.substr(prefix.size())));

    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    // A raw authorize GET with the handshake's client id and the registered redirect; the echoed
    // state "e2e" shows that the id is accepted.
    http::request<http::string_body> req{
        http::verb::get,
        "/oauth2/authz/?response_type=code&client_id=" + r.o2ClientId +
            "&state=e2e&redirect_uri=tlapp%3A%2F%2Flocalhost%2Fidentity%2Fv1%2Ftolva&scope=openid",
        11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find("name=\"state\" value=\"e2e\""), std::string::npos);
}

}  // namespace
