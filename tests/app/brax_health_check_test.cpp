// The service health check: one pass table, and the periodic task on a real job manager
// with the service stopped.
#include "app/brax_health_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/job_manager.h"
#include "servicelink/brax_service_client.h"
#include "tests/app/recording_view_adapter.h"
#include "tests/app/topic_recorder.h"
#include "tests/support/temp_home.h"

namespace {

using CV::BraxHealthCheck;

using RecordingDispatcher = app_test::TopicRecorder;

TEST(BraxHealthCheck, PostsOnlyWhenSomethingIsMissing) {
    struct Case {
        bool service;
        bool stream;
        bool throws;
        bool notifier;
        std::string expected;  // "" = nothing posted
    } cases[] = {
        {true, true, false, true, ""},
        {false, true, false, true,
         "brax.error.service-disconnected "
         "{\"eventTime\":1700000000.0,\"isServiceAvailable\":false,\"hasEventStream\":true}"},
        {true, false, false, true,
         "brax.error.service-disconnected "
         "{\"eventTime\":1700000000.0,\"isServiceAvailable\":true,\"hasEventStream\":false}"},
        {true, true, true, true,  // a throwing probe counts as not available
         "brax.error.service-disconnected "
         "{\"eventTime\":1700000000.0,\"isServiceAvailable\":false,\"hasEventStream\":true}"},
        {false, false, false, false, ""},  // nobody to tell
    };
    for (const auto& c : cases) {
        RecordingDispatcher dispatcher;
        BraxHealthCheck::Probes probes;
        probes.serviceAvailable = [&] {
            if (c.throws)
                throw std::runtime_error("pipe gone");
            return c.service;
        };
        probes.hasEventStream = [&] { return c.stream; };
        if (c.notifier)
            probes.notifier = [&] { return app_test::borrow(dispatcher); };
        probes.now = [] { return std::int64_t{1700000000}; };
        EXPECT_TRUE(BraxHealthCheck::check(probes));
        const auto seen = dispatcher.seen();
        if (c.expected.empty()) {
            EXPECT_TRUE(seen.empty());
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], c.expected);
        }
    }
}

TEST(BraxHealthCheck, RepeatsWhileTheServiceIsStopped) {
    tolva::test::TempHome home;  // no service listens in this HOME's pipe folder
    // The dispatcher outlives the manager, which joins a pass still in flight.
    RecordingDispatcher dispatcher;
    CV::JobManager jobs;
    BraxHealthCheck::Probes probes;
    probes.serviceAvailable = &CV::BraxServiceClient::isServiceAvailable;
    probes.hasEventStream = [] { return false; };
    probes.notifier = [&] { return app_test::borrow(dispatcher); };
    auto task = BraxHealthCheck::makeTask(probes, 2.0f);
    EXPECT_EQ(task->name(), "BraxHealthCheck");
    EXPECT_EQ(task->poolName(), "pool.dflt");
    jobs.schedule(task);
    // Each pass waits for the service link to give up on the missing service (seconds).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dispatcher.seen().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    task->cancel();
    const auto seen = dispatcher.seen();
    ASSERT_GE(seen.size(), 2u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.rfind("brax.error.service-disconnected {\"eventTime\":", 0), 0u) << s;
        EXPECT_NE(s.find("\"isServiceAvailable\":false,\"hasEventStream\":false"),
                  std::string::npos)
            << s;
    }
}

}  // namespace
