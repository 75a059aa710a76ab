/*
 * Tests KrTransport, which routes text between registered endpoints by id. A send to an id is
 * delivered as a job on the receiver's job pool and strand, and the id broadcast reaches the other
 * endpoints but not the sender. The transport holds endpoints only weakly, and its queued delivery
 * jobs hold the transport only weakly. Releasing either one therefore stops delivery.
 * Unregistering and shutdown detach endpoints, and a held endpoint queues messages until it is
 * released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "foundation/job_manager.h"
#include "korrin/kr_transport.h"
#include "tests/korrin/kr_test_endpoints.h"

namespace {

using namespace KR_2_2;
using kr_test::RecordingEndpoint;

// Builds a recording endpoint and sets the job pool and strand that its deliveries run on.
CV::RefPtr<RecordingEndpoint> endpoint(const std::string& id, const char* pool = "pool.ui",
                                       const char* strand = "") {
    auto e = CV::makeRef<RecordingEndpoint>(id);
    e->setJobContext(pool, strand);
    return e;
}

TEST(KrTransport, BroadcastReachesEveryOtherEndpointMarkedBroadcast) {
    auto t = CV::makeRef<KrTransport>();
    auto a = endpoint("A"), b = endpoint("B"), c = endpoint("C");
    for (auto& e : {a, b, c})
        t->registerEndpoint(e);
    EXPECT_TRUE(a->send("broadcast", "hello"));
    for (auto& e : {b, c}) {
        auto got = e->waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].from, "A");
        EXPECT_EQ(got[0].to, "broadcast");
        EXPECT_EQ(got[0].text, "hello");
    }
    // The sender is left out of its own broadcast.
    EXPECT_TRUE(a->received().empty());
    EXPECT_TRUE(b->send("A", "direct"));
    auto got = a->waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to, "A");
}

TEST(KrTransport, UnknownDestinationReturnsFalseAndDuplicateIdsThrow) {
    auto t = CV::makeRef<KrTransport>();
    auto a = endpoint("A");
    t->registerEndpoint(a);
    EXPECT_FALSE(t->send("A", "nobody", "x"));
    EXPECT_TRUE(a->received().empty());
    try {
        // A second endpoint with an id already in use is refused with a runtime_error that names
        // the id.
        t->registerEndpoint(endpoint("A"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempt to register duplicate endpoint A");
    }
    EXPECT_FALSE(endpoint("loose")->send("A", "x"));  // not registered: no transport
}

TEST(KrTransport, DeliversAsJobsOnTheReceiversStrandInOrder) {
    auto& jm = CV::JobManager::instance();
    // B's deliveries run on this strand, so all 300 sends must arrive in send order and off the
    // test thread.
    jm.createPoolWithStrand("kr.test.pool", "kr.test.strand", 2);
    auto t = CV::makeRef<KrTransport>();
    auto a = endpoint("A");
    auto b = endpoint("B", "kr.test.pool", "kr.test.strand");
    t->registerEndpoint(a);
    t->registerEndpoint(b);
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(a->send("B", std::to_string(i)));
    auto got = b->waitFor(kCount);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(got[i].text, std::to_string(i));
        EXPECT_NE(got[i].thread, std::this_thread::get_id());
    }
}

TEST(KrTransport, GoneEndpointsAndShutdownStopDelivery) {
    auto t = CV::makeRef<KrTransport>();
    auto a = endpoint("A");
    auto b = endpoint("B");
    t->registerEndpoint(a);
    t->registerEndpoint(b);
    b.reset();  // the transport holds it only weakly
    // With B released, a send to it fails instead of being queued.
    EXPECT_FALSE(a->send("B", "x"));
    t->unregisterEndpoint("A");
    // Unregistering detaches the endpoint from its transport.
    EXPECT_EQ(a->transport(), nullptr);
    auto c = endpoint("C"), d = endpoint("D");
    t->registerEndpoint(c);
    t->registerEndpoint(d);
    t->shutdown();
    // Shutdown detaches C, makes later sends fail and ignores new registrations.
    EXPECT_EQ(c->transport(), nullptr);
    EXPECT_FALSE(t->send("C", "D", "x"));
    t->registerEndpoint(endpoint("E"));  // ignored while shutting down
    EXPECT_FALSE(t->hasEndpoint("E"));
    EXPECT_TRUE(d->received().empty());
}

TEST(KrTransport, QueuedJobFindsTheTransportGone) {
    auto& jm = CV::JobManager::instance();
    jm.createPoolWithStrand("kr.test.gone", "kr.test.gone.strand", 1);
    auto t = CV::makeRef<KrTransport>();
    auto a = endpoint("A");
    auto b = endpoint("B", "kr.test.gone", "kr.test.gone.strand");
    t->registerEndpoint(a);
    t->registerEndpoint(b);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> blocked{false};
    // This job occupies the strand, so the delivery to B cannot run until the promise is set.
    jm.submit(
        [gate, &blocked] {
            blocked = true;
            gate.wait();
        },
        "kr.test.gone", "kr.test.gone.strand");
    // Spins until the blocking job has started, so the next send is certainly queued behind it.
    while (!blocked)
        std::this_thread::yield();
    ASSERT_TRUE(a->send("B", "late"));  // queued behind the blocking job
    t.reset();                          // the delivery job holds the transport only weakly
    release.set_value();
    // A message sent after that on the same strand proves the queued one has run.
    auto t2 = CV::makeRef<KrTransport>();
    auto c = endpoint("C");
    auto b2 = endpoint("B2", "kr.test.gone", "kr.test.gone.strand");
    t2->registerEndpoint(c);
    t2->registerEndpoint(b2);
    c->send("B2", "after");
    ASSERT_EQ(b2->waitFor(1).size(), 1u);
    // The late message was dropped because its job found the transport gone.
    EXPECT_TRUE(b->received().empty());
}

TEST(KrTransport, HeldEndpointQueuesInArrivalOrderUntilReleased) {
    auto t = CV::makeRef<KrTransport>();
    auto a = endpoint("A"), b = endpoint("B");
    t->registerEndpoint(a);
    t->registerEndpoint(b);
    // While B is held, messages wait in its message queue instead of being delivered.
    b->setHeld(true);
    for (const char* text : {"1", "2", "3"})
        a->send("B", text);
    EXPECT_TRUE(b->received().empty());
    EXPECT_EQ(b->messageQueue()->size(), 3u);
    b->setHeld(false);
    auto got = b->waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    // Releasing B delivers the queued messages in arrival order, so the texts join to 123.
    EXPECT_EQ(got[0].text + got[1].text + got[2].text, "123");
}

}  // namespace
