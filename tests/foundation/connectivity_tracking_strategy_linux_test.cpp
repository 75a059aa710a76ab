// The connectivity strategy: the route-dump reader on crafted kernel messages, the question
// against the machine's own routing table, and live changes in a private network namespace.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/connectivity_tracking_strategy.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// Shape of one crafted RTM_NEWROUTE message. The defaults describe an IPv4 unicast route with
// prefix length 0 in the main table; a set tableAttribute is appended as an RTA_TABLE attribute.
struct RouteShape {
    std::uint8_t dstLen = 0;
    std::uint8_t type = RTN_UNICAST;
    std::uint8_t table = RT_TABLE_MAIN;
    std::optional<std::uint32_t> tableAttribute;
};

// Builds header, rtmsg body and the optional 32-bit attribute. nlmsg_len holds the unpadded
// length, while the bytes appended are padded to netlink alignment, so the next message appended
// starts aligned.
void appendRoute(std::vector<std::uint8_t>& out, const RouteShape& shape) {
    const std::size_t attrLen = shape.tableAttribute ? RTA_SPACE(sizeof(std::uint32_t)) : 0;
    const std::size_t len = NLMSG_LENGTH(sizeof(rtmsg)) + attrLen;
    std::vector<std::uint8_t> msg(NLMSG_ALIGN(len), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(len);
    h.nlmsg_type = RTM_NEWROUTE;
    std::memcpy(msg.data(), &h, sizeof h);
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_dst_len = shape.dstLen;
    r.rtm_type = shape.type;
    r.rtm_table = shape.table;
    std::memcpy(msg.data() + NLMSG_HDRLEN, &r, sizeof r);
    if (shape.tableAttribute) {
        rtattr a{};
        a.rta_len = RTA_LENGTH(sizeof(std::uint32_t));
        a.rta_type = RTA_TABLE;
        // The attribute begins right after the aligned rtmsg, and its value after the aligned
        // attribute header, at RTA_LENGTH(0).
        std::uint8_t* at = msg.data() + NLMSG_LENGTH(sizeof(rtmsg));
        std::memcpy(at, &a, sizeof a);
        std::memcpy(at + RTA_LENGTH(0), &*shape.tableAttribute, sizeof(std::uint32_t));
    }
    out.insert(out.end(), msg.begin(), msg.end());
}

// Appends a message with only a header and room for one int of payload, left zero; it is used for
// NLMSG_DONE and NLMSG_ERROR.
void appendType(std::vector<std::uint8_t>& out, std::uint16_t type) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    h.nlmsg_type = type;
    std::vector<std::uint8_t> msg(NLMSG_ALIGN(h.nlmsg_len), 0);
    std::memcpy(msg.data(), &h, sizeof h);
    out.insert(out.end(), msg.begin(), msg.end());
}

TEST(RouteDumpScan, FindsOnlyUnicastDefaultRoutesOfTheMainTable) {
    struct Case {
        const char* what;
        RouteShape route;
        bool expected;
    } cases[] = {
        {"default", {}, true},
        {"prefix route", {24, RTN_UNICAST, RT_TABLE_MAIN, {}}, false},
        {"unreachable default", {0, RTN_UNREACHABLE, RT_TABLE_MAIN, {}}, false},
        {"local table", {0, RTN_UNICAST, RT_TABLE_LOCAL, {}}, false},
        {"main via attribute", {0, RTN_UNICAST, RT_TABLE_UNSPEC, RT_TABLE_MAIN}, true},
        {"big table via attribute", {0, RTN_UNICAST, RT_TABLE_UNSPEC, 1000}, false},
    };
    // Each case follows a /24 prefix route that must not count, so the scan has to look past
    // earlier routes. With RT_TABLE_UNSPEC in the header, the attribute decides: main counts, 1000
    // does not.
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buffer;
        appendRoute(buffer, {24, RTN_UNICAST, RT_TABLE_MAIN, {}});
        appendRoute(buffer, c.route);
        appendType(buffer, NLMSG_DONE);
        const auto scan = CV::scanRouteDump(buffer.data(), buffer.size());
        EXPECT_EQ(scan.defaultRoute, c.expected) << c.what;
        EXPECT_TRUE(scan.done) << c.what;
        EXPECT_FALSE(scan.error) << c.what;
    }
}

// An NLMSG_ERROR message, or a buffer 8 bytes shorter than its stated length, is an error.
TEST(RouteDumpScan, ErrorsAndBrokenBuffersAreErrors) {
    std::vector<std::uint8_t> error;
    appendType(error, NLMSG_ERROR);
    EXPECT_TRUE(CV::scanRouteDump(error.data(), error.size()).error);

    std::vector<std::uint8_t> truncated;
    appendRoute(truncated, {});
    truncated.resize(truncated.size() - 8);
    EXPECT_TRUE(CV::scanRouteDump(truncated.data(), truncated.size()).error);

    // Without NLMSG_DONE the default route already seen is still reported, but done stays false.
    std::vector<std::uint8_t> partOfDump;  // more parts follow
    appendRoute(partOfDump, {});
    const auto scan = CV::scanRouteDump(partOfDump.data(), partOfDump.size());
    EXPECT_TRUE(scan.defaultRoute);
    EXPECT_FALSE(scan.done);
    EXPECT_FALSE(scan.error);
}

// What `ip` says about default routes in the calling thread's network namespace.
bool ipSeesDefaultRoute() {
    // Checks IPv4, then IPv6. Either family counts if a line begins with "default", whether as the
    // first line of output or a later one.
    for (const char* family : {"-4", "-6"}) {
        auto r = platform::runAndCapture({"ip", family, "route", "show", "default"});
        // A failed run records a failure but still tries the other family.
        if (!r)
            ADD_FAILURE() << "ip did not run";
        else if (r->output.rfind("default", 0) == 0 ||
                 r->output.find("\ndefault") != std::string::npos)
            return true;
    }
    return false;
}

TEST(ConnectivityTrackingStrategyLinux, AgreesWithTheRoutingTable) {
    if (!platform::programExists("ip"))
        GTEST_SKIP() << "ip is not installed";
    // hasDefaultRoute must give a value, and that value must agree with ip across both families.
    const auto answer = CV::ConnectivityTrackingStrategyLinux::hasDefaultRoute();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, ipSeesDefaultRoute());
}

// Records every report the strategy makes.
class Recorder : public CV::TrackedStatusListener {
  public:
    // Called on the strategy's thread; the lock and notify let the test thread wait for a given
    // number of reports.
    void onStatusChanged(CV::StatusTrackingStrategy&, CV::eTrackedStatus status,
                         const CV::json::Value&) override {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(status);
        cv_.notify_all();
    }
    // Returns false if fewer than n reports arrived within 10 seconds.
    bool waitForCount(std::size_t n) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, 10s, [&] { return seen_.size() >= n; });
    }
    std::vector<CV::eTrackedStatus> seen() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<CV::eTrackedStatus> seen_;
};

TEST(ConnectivityTrackingStrategyLinux, FollowsDefaultRouteChangesInANetworkNamespace) {
    if (!platform::programExists("ip"))
        GTEST_SKIP() << "ip is not installed";
    // Written by the worker and read only after join, so it needs no lock.
    bool skipped = false;
    // Namespaces belong to threads: everything below runs on one thread of its own, whose
    // new namespace the strategy's thread and the ip commands inherit.
    std::thread worker([&] {
        // Making a network namespace needs privilege; without it the test is skipped, not failed.
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = true;
            return;
        }
        Recorder recorder;
        auto holder = CV::makeRef<CV::TrackedStatusHolder>(&recorder);
        CV::ConnectivityTrackingStrategyLinux strategy;
        strategy.setHolder(holder);
        strategy.start();
        // The first report comes after start, before any route changes.
        ASSERT_TRUE(recorder.waitForCount(1));
        EXPECT_EQ(strategy.status(), CV::kStatusNotAvailable);  // a new namespace has no routes

        // ASSERT inside this lambda returns only from the lambda, so a failed ip command marks the
        // test failed and the steps after it still run.
        auto run = [](std::vector<std::string> argv) {
            auto r = platform::runAndCapture(argv);
            ASSERT_TRUE(r && r->exitCode == 0) << argv[1] << " " << argv[2];
        };
        run({"ip", "link", "set", "lo", "up"});  // a link change alone changes nothing
        // The final check of all three reports shows that bringing lo up made no report of its
        // own.
        run({"ip", "route", "add", "default", "dev", "lo"});
        ASSERT_TRUE(recorder.waitForCount(2));
        EXPECT_EQ(strategy.status(), CV::kStatusAvailable);
        run({"ip", "route", "del", "default", "dev", "lo"});
        ASSERT_TRUE(recorder.waitForCount(3));
        EXPECT_EQ(strategy.status(), CV::kStatusNotAvailable);
        // Stopping before reading seen keeps further reports from arriving. holder->clear() runs
        // while recorder, whose address the holder was given, still exists.
        strategy.stop();
        EXPECT_EQ(recorder.seen(),
                  (std::vector<CV::eTrackedStatus>{CV::kStatusNotAvailable, CV::kStatusAvailable,
                                                   CV::kStatusNotAvailable}));
        holder->clear();
    });
    // The skip is issued on the main thread, since GTEST_SKIP in the worker would only end the
    // lambda.
    worker.join();
    if (skipped)
        GTEST_SKIP() << "no permission to make a network namespace";
}

}  // namespace
