// The service's event hub deciding who gets an event: listeners registered for made-up
// processes and users, each a real callback socket of this test, receiving what the hub
// sends over real connections.
#include "service/event_stream_hub.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

using Audience = tolva::service::EventStreamHub::Audience;
using Peer = tolva::service::EventStreamHub::Peer;
using tolva::test::EventCollector;
using tolva::test::ReceivedEvent;

constexpr std::uint32_t kAlice = 5001, kBob = 5002;

TEST(EventStreamHub, EachEventReachesTheListenersOfItsAudienceOnly) {
    tolva::test::TempHome home;
    // Listeners: two processes of Alice, one of Bob, one registered without a known peer.
    struct Named {
        const char* name;
        std::optional<Peer> peer;
    } const named[] = {
        {"alice1", Peer{101, kAlice}},
        {"alice2", Peer{102, kAlice}},
        {"bob", Peer{201, kBob}},
        {"unknown", std::nullopt},
    };
    tolva::service::EventStreamHub hub(platform::KnownFolders::pipeDir());
    std::vector<std::unique_ptr<EventCollector>> inboxes;
    for (const auto& n : named) {
        inboxes.push_back(std::make_unique<EventCollector>(std::string("cva_") + n.name, false));
        ASSERT_TRUE(hub.addListener(inboxes.back()->socketPath(), n.peer));
    }

    struct Case {
        const char* what;
        Audience audience;
        std::set<std::string> reaches;
    } const cases[] = {
        {"service-wide", Audience::everyone(), {"alice1", "alice2", "bob", "unknown"}},
        {"Alice's system event", Audience::user(kAlice), {"alice1", "alice2"}},
        {"Bob's system event", Audience::user(kBob), {"bob"}},
        {"task of a process with a listener", Audience::task({101, kAlice}), {"alice1"}},
        {"task of a process without one: its user",
         Audience::task({103, kAlice}),
         {"alice1", "alice2"}},
        {"a process id of Alice's reused by Bob", Audience::task({101, kBob}), {"bob"}},
        {"task of a user without listeners", Audience::task({301, 5003}), {}},
        {"helper report for alice2 by Alice", Audience::manager(102, kAlice), {"alice2"}},
        {"helper report for alice2 by Bob", Audience::manager(102, kBob), {}},
        {"helper report for alice2 by root", Audience::manager(102, 0), {"alice2"}},
        {"helper report for a process without listener", Audience::manager(103, kAlice), {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(hub.publish("case", "{\"case\":" + std::to_string(i) + "}", cases[i].audience),
                  cases[i].reaches.size())
            << cases[i].what;
    }
    // Each listener gets its events in publishing order: once the last one is in, every
    // earlier one for it is too.
    hub.publish("end", "{}", Audience::everyone());
    for (std::size_t l = 0; l < inboxes.size(); ++l) {
        SCOPED_TRACE(named[l].name);
        ASSERT_TRUE(inboxes[l]->waitFor(
            [](const std::vector<ReceivedEvent>& e) {
                return !e.empty() && e.back().topic == "end";
            },
            std::chrono::seconds(30)));
        std::set<std::size_t> got;
        for (const auto& e : inboxes[l]->events())
            if (e.topic == "case")
                got.insert(static_cast<std::size_t>(tolva::test::number(e.body, "case")));
        for (std::size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(got.count(i) == 1, cases[i].reaches.count(named[l].name) == 1)
                << cases[i].what;
    }
    hub.stop();
}

}  // namespace
