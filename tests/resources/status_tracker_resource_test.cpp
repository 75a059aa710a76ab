// The "status" resource: answers from a tracker (with strategies the test drives, and with the
// real connectivity strategy and the real brax-service behind the "service" entry), and the
// changes pushed to the page as "cv.tracked.status.update" notifications.
#include "resources/status_tracker_resource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/connectivity_tracking_strategy.h"
#include "foundation/job_manager.h"
#include "foundation/status_tracker.h"
#include "servicelink/brax_service_client.h"
#include "tests/resources/resource_request.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

using tolva::test::Answer;
using tolva::test::send;
using tolva::test::start;

// start and stop do nothing, so the status changes only when the test calls report.
class DrivenStrategy : public CV::StatusTrackingStrategy {
  public:
    void start() override {}
    void stop() override {}
};

// The notifications the resource sent, as "<type> <data>" lines.
class Notifications {
  public:
    // The sink can be called from threads other than the test's, so each access to seen_ takes the
    // lock and each call wakes waitFor.
    CV::StatusTrackerResource::Notify sink() {
        return [this](const std::string& type, const CV::json::Value& data) {
            std::lock_guard<std::mutex> guard(lock_);
            seen_.push_back(type + " " + CV::json::write(data));
            changed_.notify_all();
        };
    }
    bool waitFor(const std::string& line) {
        std::unique_lock<std::mutex> lock(lock_);
        // Waits up to 30 seconds for one exact line, because the real strategies report
        // asynchronously.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(seen_.begin(), seen_.end(), line) != seen_.end();
        });
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

// Builds a line the way the sink formats it. For example, update("service", "available") gives the
// topic, a space, and {"identifier":"service","status":"available","context":{}}.
std::string update(const char* name, const char* status, const char* context = "{}") {
    return std::string(CV::StatusTrackerResource::kUpdateTopic) + R"( {"identifier":")" + name +
           R"(","status":")" + status + R"(","context":)" + context + "}";
}

class StatusResource : public ::testing::Test {
  protected:
    // Both names are registered before any request, so "status" without items lists exactly
    // "internet" and "service".
    void SetUp() override {
        tracker_.addStrategy("internet", internet_);
        tracker_.addStrategy("service", service_);
    }
    CV::JobManager jobs_;
    CV::StatusTracker tracker_;
    CV::RefPtr<DrivenStrategy> internet_ = CV::makeRef<DrivenStrategy>();
    CV::RefPtr<DrivenStrategy> service_ = CV::makeRef<DrivenStrategy>();
    Notifications notes_;
    // Declared after jobs_, tracker_ and notes_, which it uses, so it is built after them and
    // destroyed before them.
    CV::RefPtr<CV::StatusTrackerResource> resource_ =
        CV::makeRef<CV::StatusTrackerResource>(&tracker_, notes_.sink(), &jobs_);
};

TEST_F(StatusResource, AnswersTheNamedItemsOnceEachIsKnown) {
    CV::json::Document wired(rapidjson::kObjectType);
    CV::json::set(wired, "link", "wired", wired.GetAllocator());
    // Reported before the first request so "internet" already has a known status and those answers
    // come at once.
    internet_->report(CV::kStatusAvailable, wired);

    struct Case {
        const char* path;
        const char* reply;
    } known[] = {
        {"status?items=internet",
         R"({"internet":{"status":"available","context":{"link":"wired"}}})"},
        {"status?items=internet,nothing",
         R"({"internet":{"status":"available","context":{"link":"wired"}},)"
         R"("nothing":{"status":"unknown","context":{"message":"Tracker not found"}}})"},
        {"status?other=1&items=%20x%2Cinternet",
         R"({" x":{"status":"unknown","context":{"message":"Tracker not found"}},)"
         R"("internet":{"status":"available","context":{"link":"wired"}}})"},
    };
    for (const auto& c : known) {
        const Answer a = send(resource_, c.path, CV::kMethodGet);
        EXPECT_EQ(a.routed, 0) << c.path;
        EXPECT_EQ(a.status, 200) << c.path;
        // Parsed and written again so the comparison ignores how the reply happens to be
        // formatted.
        EXPECT_EQ(CV::json::write(CV::json::parse(a.body)), c.reply) << c.path;
    }

    // "service" has not reported: the answer waits for its first report.
    auto pending = start(resource_, "status?items=service,internet", CV::kMethodGet);
    EXPECT_FALSE(pending.ready());
    service_->report(CV::kStatusError);
    const Answer a = pending.wait();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"internet":{"status":"available","context":{"link":"wired"}},)"
                      R"("service":{"status":"error","context":{}}})");

    // Without "items": every tracked name.
    const Answer all = send(resource_, "status", CV::kMethodGet);
    EXPECT_EQ(all.body, R"({"internet":{"status":"available","context":{"link":"wired"}},)"
                        R"("service":{"status":"error","context":{}}})");
}

TEST_F(StatusResource, ARemovedStrategyAnswersUnknownAndNoTrackerIs500) {
    auto pending = start(resource_, "status?items=service", CV::kMethodGet);
    EXPECT_FALSE(pending.ready());
    // Removing a strategy releases a waiting request, answering that item "unknown" with "Strategy
    // removed" instead of leaving it pending.
    tracker_.removeStrategy("service");
    EXPECT_EQ(pending.wait().body,
              R"({"service":{"status":"unknown","context":{"message":"Strategy removed"}}})");

    // With no tracker, both the routing result and the writer status are 500. The resource also
    // stops listening, so the later report adds no notification.
    resource_->setTracker(nullptr);
    const Answer a = send(resource_, "status?items=internet", CV::kMethodGet);
    EXPECT_EQ(a.routed, 500);
    EXPECT_EQ(a.status, 500);
    internet_->report(CV::kStatusAvailable);  // no longer listened to
    EXPECT_EQ(notes_.seen(), std::vector<std::string>{});
}

TEST_F(StatusResource, PushesEveryChangeAsANotification) {
    CV::json::Document context(rapidjson::kObjectType);
    CV::json::set(context, "reason", "cable", context.GetAllocator());
    internet_->report(CV::kStatusNotAvailable, context);
    service_->report(CV::kStatusAvailable);
    // A repeated status with the same empty context counts as no change and sends no notification.
    service_->report(CV::kStatusAvailable);  // no change, no report
    EXPECT_EQ(notes_.seen(), (std::vector<std::string>{
                                 update("internet", "notAvailable", R"({"reason":"cable"})"),
                                 update("service", "available"),
                             }));
    // A resource that goes stops the pushes even while the tracker lives on.
    resource_.reset();
    service_->report(CV::kStatusNotAvailable);
    EXPECT_EQ(notes_.seen().size(), 2u);
}

// The real strategies: the connectivity of this machine, and a handshake with the real
// brax-service for "service".
TEST(StatusResourceWithTheService, AnswersInternetAndServiceAndPushesTheServiceStopping) {
    tolva::test::TempHome home;
    // The service process is declared before the tracker and resource, so it is stopped only after
    // they are destroyed.
    tolva::test::ServiceProcess service;
    CV::JobManager jobs;
    CV::StatusTracker tracker;
    Notifications notes;
    auto resource = CV::makeRef<CV::StatusTrackerResource>(&tracker, notes.sink(), &jobs);
    // Polls the service once an hour, so after the first check the test forces every later poll
    // itself with recheck().
    auto serviceStrategy = CV::makeRef<CV::PollingTrackingStrategy>(
        &CV::BraxServiceClient::isServiceAvailable, std::chrono::hours(1));
    tracker.addStrategy("internet", CV::makeRef<CV::ConnectivityTrackingStrategyLinux>());
    tracker.addStrategy("service", serviceStrategy);

    // Reads the machine's default route directly to learn which status "internet" must report on
    // this machine.
    const auto route = CV::ConnectivityTrackingStrategyLinux::hasDefaultRoute();
    ASSERT_TRUE(route.has_value());
    const Answer a = send(resource, "status?items=internet,service", CV::kMethodGet);
    EXPECT_EQ(a.status, 200);
    const auto doc = CV::json::parse(a.body);
    EXPECT_STREQ(doc["internet"]["status"].GetString(), *route ? "available" : "notAvailable");
    EXPECT_STREQ(doc["service"]["status"].GetString(), "available");
    // The first poll's result is also pushed as a notification, not only returned in the reply.
    EXPECT_TRUE(notes.waitFor(update("service", "available")));

    // Stopping the service changes nothing until recheck forces a poll, which then pushes
    // notAvailable with an empty context.
    EXPECT_EQ(service.stop(), 0);
    serviceStrategy->recheck();
    EXPECT_TRUE(notes.waitFor(update("service", "notAvailable")));
    EXPECT_EQ(CV::json::write(
                  CV::json::parse(send(resource, "status?items=service", CV::kMethodGet).body)),
              R"({"service":{"status":"notAvailable","context":{}}})");

    service.start();
    serviceStrategy->recheck();
    EXPECT_TRUE(notes.waitFor(update("service", "available")));
    tracker.removeStrategy("service");
    tracker.removeStrategy("internet");
}

}  // namespace
