// The "action" resource: routing of action words, the pool its handlers run on, and how a
// handler's status, reply and failure reach the writer (which sends when the last holder of
// the request lets go).
#include "resources/action_resource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/job_manager.h"
#include "tests/resources/action_post.h"

namespace {

using CV::ActionResource;
using CV::HandlerStatus;
using CV::RefPtr;
using CV::ServerRequest;
using tolva::test::Answer;
using tolva::test::post;

// Each test gets its own JobManager and an ActionResource built on it. jobs_ is declared first, so
// it is constructed before the resource and destroyed after it.
class Actions : public ::testing::Test {
  protected:
    CV::JobManager jobs_;
    RefPtr<ActionResource> resource_ = CV::makeRef<ActionResource>(jobs_);
};

TEST_F(Actions, RunsEachWordOnTheActionPoolAndSetsTheHandlersStatus) {
    // The resource's pool is present in the JobManager as soon as the resource is built.
    EXPECT_NE(jobs_.pool(ActionResource::kPoolName), nullptr);
    std::mutex lock;
    std::string pool;
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    // The handler runs on another thread, so what it records is written under the lock and read
    // under the same lock at the end.
    resource_->addAction("echo", [&](const RefPtr<ServerRequest>& r) -> HandlerStatus {
        std::lock_guard<std::mutex> g(lock);
        ranOn = std::this_thread::get_id();
        pool = jobs_.isCurrentThread(ActionResource::kPoolName, "") ? "action" : "other";
        const auto body = CV::action::bodyObject(*r);
        if (!body)
            return CV::kStatusBadRequest;
        CV::action::reply(*r, *body);
        return CV::kStatusHandled;
    });
    resource_->addAction("boom", [](const RefPtr<ServerRequest>&) -> HandlerStatus {
        throw std::runtime_error("the service went away");
    });

    // routed is what handle returned at once. A GET or an unknown word gives 501 there, while the
    // writer keeps its default 200 because no handler ran. A body that is not a JSON object gives
    // 400, and a thrown exception becomes 500 with the exception text as the message.
    struct Case {
        const char* word;
        const char* body;
        std::uint32_t method;
        HandlerStatus routed;
        int status;
        const char* reply;
    } cases[] = {
        {"echo", R"({"a":1})", CV::kMethodPost, 0, 200, R"({"a":1})"},
        {"echo", "[1,2]", CV::kMethodPost, 0, 400, ""},  // not an object
        {"echo", "{", CV::kMethodPost, 0, 400, ""},
        {"echo", "{}", CV::kMethodGet, 501, 200, ""},  // only POST; the caller sets 501
        {"nothing", "{}", CV::kMethodPost, 501, 200, ""},
        {"boom", "{}", CV::kMethodPost, 0, 500, R"({"message":"the service went away"})"},
    };
    for (const auto& c : cases) {
        const Answer a = post(*resource_, c.word, c.body, c.method);
        EXPECT_EQ(a.routed, c.routed) << c.word << " " << c.body;
        EXPECT_EQ(a.status, c.status) << c.word << " " << c.body;
        EXPECT_EQ(a.body, c.reply) << c.word << " " << c.body;
    }
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(pool, "action");
    EXPECT_NE(ranOn, caller);
}

TEST_F(Actions, AHandlerMayAnswerLaterFromAnotherJob) {
    resource_->addAction("later", [this](const RefPtr<ServerRequest>& r) -> HandlerStatus {
        // The handler returns before replying. The submitted job holds a reference to the request,
        // so the reply leaves only when that job has run and released it.
        jobs_.submit([r] { CV::action::replyMessage(*r, 0, "done later"); }, CV::kDefaultPoolName,
                     std::uint32_t{50});
        return CV::kStatusHandled;
    });
    const Answer a = post(*resource_, "later", "{}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"message":"done later"})");
}

}  // namespace
