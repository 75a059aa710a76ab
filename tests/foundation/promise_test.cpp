/*
 * Tests CV::Promise. A promise settles once, by resolve or reject, and later attempts change
 * nothing. Callbacks registered before it settles run on the settling thread in registration
 * order. Callbacks registered afterwards run at once on the caller's thread, or are dropped if
 * they belong to the other outcome. The tests also cover the standard error messages and codes,
 * the rejection of a promise destroyed unsettled, timed waits, waiters that wake only after value
 * callbacks return, exceptions from callbacks, and races between threads.
 */
#include "foundation/promise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using CV::makePromise;
using CV::Promise;
using CV::PromiseError;

// The later resolve(8) and reject("late") are ignored. error() on a resolved promise returns the
// default error, whose message is "Promise Not Rejected".
TEST(Promise, ResolvingTwiceKeepsFirstValueAndRunsCallbacksOnce) {
    auto p = makePromise<int>();
    int calls = 0;
    int seen = 0;
    p->onResolved([&](const int& v) {
        ++calls;
        seen = v;
    });
    p->resolve(7);
    p->resolve(8);
    p->reject("late");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(p->value(), 7);
    EXPECT_TRUE(p->isResolved());
    EXPECT_FALSE(p->isRejected());
    EXPECT_EQ(p->error().message, "Promise Not Rejected");
}

// After a rejection, value() is an empty optional.
TEST(Promise, RejectingTwiceOrResolvingRejectedKeepsFirstError) {
    auto p = makePromise<std::string>();
    int calls = 0;
    p->onRejected([&](const PromiseError& e) {
        ++calls;
        EXPECT_EQ(e.message, "first");
    });
    p->reject("first");
    p->reject("second");
    p->resolve("value");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(p->value().has_value());
    EXPECT_EQ(p->error().message, "first");
}

// Each reject overload maps to a message and code. A call with no argument, a string literal or a
// std::string all get the general code, a std::runtime_error gets "std.runtime.error", and an
// explicit PromiseError keeps its own. The error passed to the callback equals error().
TEST(Promise, StandardErrorsCarryTheirMessageAndCode) {
    struct Case {
        std::function<void(Promise<bool>&)> reject;
        std::string message;
        std::string code;
    };
    std::vector<Case> cases = {
        {[](Promise<bool>& p) { p.reject(); }, "Promise Rejected", "promise.err.general"},
        {[](Promise<bool>& p) { p.reject("no disk"); }, "no disk", "promise.err.general"},
        {[](Promise<bool>& p) { p.reject(std::string("text")); }, "text", "promise.err.general"},
        {[](Promise<bool>& p) { p.reject(std::runtime_error("boom")); }, "boom",
         "std.runtime.error"},
        {[](Promise<bool>& p) { p.reject(PromiseError("m", "c.d", "detail", 5)); }, "m", "c.d"},
    };
    for (auto& c : cases) {
        Promise<bool> p;
        PromiseError got;
        p.onRejected([&](const PromiseError& e) { got = e; });
        c.reject(p);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got, p.error());
    }
    PromiseError fresh;
    EXPECT_EQ(fresh.message, "Promise Not Rejected");
    EXPECT_EQ(fresh.code, "promise.err.general");
    EXPECT_EQ(fresh.detail, "");
    EXPECT_EQ(fresh.number, 0);
}

// makeResolvedPromise returns a promise that is already settled, so waitFor(0) succeeds at once.
TEST(Promise, CallbacksOnSettledPromiseRunAtOnceOnCallerOrAreDropped) {
    auto resolved = CV::makeResolvedPromise<int>(3);
    EXPECT_TRUE(resolved->waitFor(0));
    std::thread::id ranOn;
    int value = 0;
    resolved->onResolved([&](const int& v) {
        ranOn = std::this_thread::get_id();
        value = v;
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(value, 3);
    bool errorRan = false;
    resolved->onRejected([&](const PromiseError&) { errorRan = true; });
    EXPECT_FALSE(errorRan);

    auto rejected = makePromise<int>();
    rejected->reject("x");
    bool valueRan = false;
    rejected->onResolved([&](const int&) { valueRan = true; });
    EXPECT_FALSE(valueRan);
    std::string message;
    rejected->onRejected([&](const PromiseError& e) { message = e.message; });
    EXPECT_EQ(message, "x");
}

// Both callbacks are registered before the promise settles. They run on the thread that calls
// resolve(), in the order they were added.
TEST(Promise, CallbacksRunOnSettlingThreadInRegistrationOrder) {
    auto p = makePromise<int>();
    std::vector<int> order;
    std::thread::id ranOn;
    p->onResolved([&](const int&) { order.push_back(1); });
    p->onResolved([&](const int&) {
        order.push_back(2);
        ranOn = std::this_thread::get_id();
    });
    std::thread settler([&] { p->resolve(1); });
    std::thread::id settlerId = settler.get_id();
    settler.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ranOn, settlerId);
}

// Destroying a promise that never settled rejects it, and the onRejected callbacks registered so
// far run once.
TEST(Promise, DroppingUnsettledPromiseDeliversOutOfScopeError) {
    PromiseError got;
    int calls = 0;
    {
        auto p = makePromise<int>();
        p->onRejected([&](const PromiseError& e) {
            got = e;
            ++calls;
        });
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.message, "Promise Went Out of Scope");
    EXPECT_EQ(got.code, "promise.err.general");
}

TEST(Promise, DroppingSettledPromiseDoesNotRejectIt) {
    int calls = 0;
    {
        auto p = makePromise<int>();
        p->onRejected([&](const PromiseError&) { ++calls; });
        p->resolve(1);
    }
    EXPECT_EQ(calls, 0);
}

// waitFor takes milliseconds. With 0 it returns false at once, within the 20 ms allowed. With 60
// it returns false after at least 55 ms, a margin for clock granularity. It returns true once
// another thread resolves the promise.
TEST(Promise, WaitForZeroOnUnsettledReturnsFalseAtOnceAndTimesOut) {
    auto p = makePromise<int>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->waitFor(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->waitFor(60));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p->resolve(1);
    });
    EXPECT_TRUE(p->waitFor(5000));
    t.join();
}

// Each callback sleeps 40 ms, yet wait() returns only after both have finished, so the waiter sees
// 2. The 10 ms sleep gives the waiter time to block before resolve().
TEST(Promise, WaiterWakesOnlyAfterEveryValueCallbackReturned) {
    auto p = makePromise<int>();
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        p->onResolved([&](const int&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            finished.fetch_add(1);
        });
    }
    std::atomic<int> seenByWaiter{-1};
    std::thread waiter([&] {
        p->wait();
        seenByWaiter = finished.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p->resolve(5);
    waiter.join();
    EXPECT_EQ(seenByWaiter.load(), 2);
}

// An exception from the first callback leaves resolve() and skips the second callback. The promise
// still counts as resolved, and its waiters are still released.
TEST(Promise, ThrowingCallbackReachesSettlerSkipsRestAndStillWakesWaiters) {
    auto p = makePromise<int>();
    bool secondRan = false;
    p->onResolved([](const int&) { throw std::runtime_error("callback failed"); });
    p->onResolved([&](const int&) { secondRan = true; });
    EXPECT_THROW(p->resolve(1), std::runtime_error);
    EXPECT_FALSE(secondRan);
    EXPECT_TRUE(p->waitFor(0));
    EXPECT_TRUE(p->isResolved());
}

// An empty callback is accepted at registration and throws only when it is called. For an
// unsettled promise that is at reject(); for a settled one it is at once, inside onResolved.
TEST(Promise, EmptyCallbackThrowsBadFunctionCallWhenItsTurnComes) {
    auto p = makePromise<int>();
    p->onRejected(nullptr);
    EXPECT_THROW(p->reject("x"), std::bad_function_call);
    auto q = CV::makeResolvedPromise<int>(1);
    EXPECT_THROW(q->onResolved(nullptr), std::bad_function_call);
}

// A callback may re-enter its own promise and settle another one without blocking. The inner
// registration sees p already resolved and runs at once with 21, and q gets 21 × 2 = 42.
TEST(Promise, CallbackMayRegisterMoreCallbacksAndSettleOtherPromises) {
    auto p = makePromise<int>();
    auto q = makePromise<int>();
    int inner = 0;
    p->onResolved([&](const int& v) {
        p->onResolved([&](const int& w) { inner = w; });  // already resolved: runs at once
        q->resolve(v * 2);
    });
    p->resolve(21);
    EXPECT_EQ(inner, 21);
    EXPECT_EQ(q->value(), 42);
}

// There are 50 rounds. In each, 4 threads register 25 callbacks of each kind, 100 per kind, while
// one thread resolves and another rejects.
TEST(Promise, RacingRegistrationsAndSettlersRunEachCallbackExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        auto p = makePromise<int>();
        std::atomic<int> valueCalls{0};
        std::atomic<int> errorCalls{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                for (int k = 0; k < 25; ++k) {
                    p->onResolved([&](const int&) { valueCalls.fetch_add(1); });
                    p->onRejected([&](const PromiseError&) { errorCalls.fetch_add(1); });
                }
            });
        }
        threads.emplace_back([&] { p->resolve(round); });
        threads.emplace_back([&] { p->reject("lost"); });
        for (auto& t : threads)
            t.join();
        // One outcome won; every callback of that outcome ran once, none of the other.
        if (p->isResolved()) {
            EXPECT_EQ(valueCalls.load(), 100);
            EXPECT_EQ(errorCalls.load(), 0);
        } else {
            EXPECT_EQ(errorCalls.load(), 100);
            EXPECT_EQ(valueCalls.load(), 0);
        }
        EXPECT_TRUE(p->waitFor(0));
    }
}
