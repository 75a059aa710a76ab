/*
 * Exercises the activity-progress classes against a dispatcher that records each event it is
 * handed. Plain activities serialize their common members and pass each notification to a single
 * listener. A DMUninstallActivityProgress also acts as the listener of work items: it folds each
 * item's fraction into its own progress and publishes one event per report, with itself under
 * "task" and the reporter under "activity". The dispatcher's recursive lock guards the recorded
 * events. The last tests check that publishing holds that lock but not the activity's own, so a
 * read of the activity from inside a dispatch cannot deadlock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/remote_event_dispatcher.h"
#include "servicelink/activity_progress.h"
#include "servicelink/activity_task_progress.h"
#include "servicelink/activity_uninstall_progress.h"

namespace json = CV::json;
using CV::BraxActivityError;
using CV::BraxActivityListener;
using CV::BraxActivityProgress;
using CV::DMUninstallActivityProgress;
using CV::UninstallError;
using CV::UninstallWorkItem;

namespace {

// A dispatcher that keeps every event it is handed (the API root's place in the program).
class RecordingDispatcher : public CV::RemoteEventDispatcher {
  public:
    // One recorded hand-over: the topic and the payload as it was serialized at dispatch time, so
    // later changes to the activity do not alter it.
    struct Event {
        std::string topic;
        json::Document body;
    };

    // Returns copies taken under the dispatch lock, so callers can inspect events while other
    // threads are still dispatching; each body is copied member by member into the copy's own
    // allocator.
    std::vector<Event> events() {
        std::lock_guard<std::recursive_mutex> hold(dispatchLock());
        std::vector<Event> copy;
        for (const auto& e : events_) {
            Event c{e.topic, {}};
            c.body.CopyFrom(e.body, c.body.GetAllocator());
            copy.push_back(std::move(c));
        }
        return copy;
    }

    // Runs inside each hand-over, with the dispatch lock held.
    std::function<void()> duringDispatch;

    // The returned callable takes no lock of its own; it relies on the publisher holding
    // dispatchLock(), which the lock test further down checks on every report.
    Dispatch eventDispatcher() override {
        return [this](const std::string& topic, const CV::Serializable& payload) {
            Event e{topic, {}};
            // The payload is serialized into an object, as written() below also prepares it.
            e.body.SetObject();
            payload.serialize(e.body, e.body.GetAllocator());
            events_.push_back(std::move(e));
            // Runs after the event is stored, so a hook that calls events() on this thread sees
            // the current event too; the lock is recursive, so that call does not block.
            if (duringDispatch)
                duringDispatch();
        };
    }

  private:
    std::vector<Event> events_;  // guarded by the dispatch lock
};

// A step of work with fixed numbers, as the activity of a work item would report them.
class StepActivity : public BraxActivityProgress {
  public:
    // With writable set to false, serialize fails before anything is written, standing for a work
    // item whose JSON cannot be produced.
    StepActivity(float progress, float total, bool writable = true)
        : progress_(progress), total_(total), writable_(writable) {}
    float progress() const override { return progress_; }
    float total() const override { return total_; }
    std::string typeName() const override { return "test.step"; }
    // Adds one member so that event bodies can show the reporting item's context being carried
    // along.
    bool fillContext(json::Value& context, json::Allocator& alloc) const override {
        json::set(context, "step", "copy files", alloc);
        return true;
    }
    // Short-circuits: with writable_ false the base serializer never runs and the result is false.
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        return writable_ && BraxActivityProgress::serialize(obj, alloc);
    }

  private:
    float progress_;
    float total_;
    bool writable_;
};

// An activity that adds nothing to its context.
class PlainActivity : public BraxActivityProgress {
  public:
    PlainActivity(float progress, float total) : progress_(progress), total_(total) {}
    float progress() const override { return progress_; }
    float total() const override { return total_; }
    std::string typeName() const override { return "test.plain"; }

  private:
    float progress_;
    float total_;
};

// Serializes into a fresh object document and records a test failure if serialize returns false;
// the document is returned either way.
json::Document written(const CV::Serializable& s) {
    json::Document d;
    d.SetObject();
    EXPECT_TRUE(s.serialize(d, d.GetAllocator()));
    return d;
}

json::Document parsed(const std::string& text) {
    return json::parse(text);
}

TEST(BraxActivityProgress, CommonMembersAndPercentComplete) {
    struct Case {
        float progress, total;
        double percent;
    };
    // percentComplete is progress / total, -1 whenever total is 0, and not clamped: 5 / 2 gives
    // 2.5 and 3 / 0 gives -1.
    const Case cases[] = {
        {0, 0, -1.0}, {3, 0, -1.0}, {1, 4, 0.25}, {1, 3, static_cast<double>(1.0f / 3.0f)},
        {5, 2, 2.5},  {0, 10, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.progress) + "/" + std::to_string(c.total));
        auto d = written(PlainActivity(c.progress, c.total));
        EXPECT_STREQ(d["type"].GetString(), "test.plain");
        EXPECT_EQ(d["progress"].GetDouble(), c.progress);
        EXPECT_EQ(d["total"].GetDouble(), c.total);
        // EXPECT_EQ on doubles is exact, which is why the 1/3 case compares with the float
        // quotient widened to double and not with 1.0 / 3.
        EXPECT_EQ(d["percentComplete"].GetDouble(), c.percent);
        // Without a fillContext override the context is still written, as an empty object.
        EXPECT_TRUE(d["context"].IsObject());
        EXPECT_EQ(d["context"].MemberCount(), 0u);
    }
    auto d = written(StepActivity(1, 2));
    EXPECT_STREQ(d["context"]["step"].GetString(), "copy files");
}

// Logs each callback as a string, so one vector comparison checks both which callbacks ran and
// their order.
class CountingListener : public BraxActivityListener {
  public:
    void onProgress(const BraxActivityProgress& a) override {
        seen.push_back("progress:" + a.typeName());
    }
    void onCompleted(const BraxActivityProgress&) override { seen.push_back("completed"); }
    void onError(const BraxActivityProgress&, const BraxActivityError& e) override {
        seen.push_back("error:" + e.domain());
    }
    void onAborted(const BraxActivityProgress&, const json::Value& c) override {
        seen.push_back("aborted:" + json::write(c));
    }
    std::vector<std::string> seen;
};

TEST(BraxActivityProgress, NotifiesItsListenerAndReleasesAReplacedOne) {
    PlainActivity a(1, 2);
    a.notifyProgress();  // no listener: nothing happens

    auto first = CV::makeRef<CountingListener>();
    // A weak reference, used only to see whether anything still holds the first listener once it
    // has been replaced.
    CV::WeakRef<CountingListener> watch = first;
    a.setListener(first);
    a.notifyProgress();
    a.notifyCompleted();
    a.notifyError(UninstallError("gone"));
    a.notifyAborted(parsed(R"({"why":"user"})"));
    // The error is reported by its domain and the abort by its written context, which shows each
    // argument reached the listener unchanged.
    EXPECT_EQ(first->seen,
              (std::vector<std::string>{"progress:test.plain", "completed", "error:brax.uninstall",
                                        R"(aborted:{"why":"user"})"}));
    auto second = CV::makeRef<CountingListener>();
    a.setListener(second);
    // Once the test's own reference is gone, the expired watch shows the activity kept no
    // reference to the replaced listener.
    first.reset();
    EXPECT_TRUE(watch.expired());
    a.notifyCompleted();
    // Only the new listener hears notifications made after the replacement.
    EXPECT_EQ(second->seen, (std::vector<std::string>{"completed"}));
}

TEST(BraxActivityError, UninstallErrorCarriesItsReason) {
    UninstallError e("bad exit: 3");
    // UninstallError writes domain brax.uninstall and type invalidRequest; its constructor
    // argument lands under context.reason.
    EXPECT_EQ(
        json::write(written(e)),
        R"({"domain":"brax.uninstall","type":"invalidRequest","context":{"reason":"bad exit: 3"}})");
    // Copying into the base type keeps all three members, so the copy writes the same JSON.
    BraxActivityError copy = e;
    EXPECT_EQ(json::write(written(copy)), json::write(written(e)));
    BraxActivityError other("d", "t", parsed(R"({"n":[1,2]})"));
    EXPECT_EQ(json::write(written(other)), R"({"domain":"d","type":"t","context":{"n":[1,2]}})");
    // Assignment replaces domain, type and context entirely; nothing of {"n":[1,2]} remains.
    other = e;
    EXPECT_EQ(json::write(written(other)), json::write(written(e)));
}

TEST(DMUninstallActivityProgress, StagesDecideNameActivityAndProgress) {
    struct Case {
        int stage;
        const char* name;
        bool inactive;
        double progress;
    };
    // Only stage 1 (uninstalling) is active and reports the set progress value. Idle, finished and
    // out-of-range stages report 0 and count as inactive. Out-of-range stages have an empty name,
    // while their index is still echoed.
    const Case cases[] = {
        {0, "uninstall.idle", true, 0.0},
        {1, "uninstall.uninstalling", false, 0.5},
        {2, "uninstall.finished", true, 0.0},
        {7, "", true, 0.0},
        {-1, "", true, 0.0},
    };
    auto dispatcher = CV::makeRef<RecordingDispatcher>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        // Task id 17 and event-stream request id 5 come back unchanged as taskId and
        // eventStreamRequestId.
        DMUninstallActivityProgress a(
            17, 5, dispatcher,
            CV::makeRef<const UninstallWorkItem>(UninstallWorkItem{"acme.paint", "2024.1"}));
        a.setStage(c.stage);
        a.setNumWorkItems(4);
        a.setWorkItemIdx(2);
        a.setProgressValue(0.5f);
        EXPECT_EQ(a.isInactive(), c.inactive);
        auto d = written(a);
        EXPECT_STREQ(d["type"].GetString(), "brax.uninstall.content");
        EXPECT_EQ(d["progress"].GetDouble(), c.progress);
        // total is fixed at 1 in every case, so percentComplete equals progress.
        EXPECT_EQ(d["total"].GetDouble(), 1.0);
        EXPECT_EQ(d["percentComplete"].GetDouble(), c.progress);
        EXPECT_EQ(d["taskId"].GetInt64(), 17);
        EXPECT_EQ(d["eventStreamRequestId"].GetInt64(), 5);
        // numOfStages stays 3 whatever stage is set, including 7 and -1.
        EXPECT_EQ(d["numOfStages"].GetInt(), 3);
        EXPECT_EQ(d["currentStageIdx"].GetInt(), c.stage);
        EXPECT_STREQ(d["currentStage"].GetString(), c.name);
        EXPECT_EQ(d["numWorkItems"].GetInt64(), 4);
        EXPECT_EQ(d["workItemIdx"].GetInt64(), 2);
        EXPECT_STREQ(d["productIdentifier"].GetString(), "acme.paint");
        EXPECT_STREQ(d["contentIdentifier"].GetString(), "2024.1");
    }
    // Without a work item, the product and content identifiers are left out rather than written
    // empty.
    DMUninstallActivityProgress none(1, 1, dispatcher);
    auto d = written(none);
    EXPECT_FALSE(d.HasMember("productIdentifier"));
    EXPECT_FALSE(d.HasMember("contentIdentifier"));
    EXPECT_TRUE(dispatcher->events().empty());  // serialising publishes nothing
}

TEST(DMUninstallActivityProgress, WorkItemProgressFoldsIntoTheWhole) {
    struct Case {
        std::int64_t items, index;
        float progress, total;
        double expected;
    };
    // The whole is (index + fraction) / number of items, where the fraction is the item's progress
    // / total. For example, item 1 of 4 at 0.5 gives (1 + 0.5) / 4 = 0.375. In the capped case the
    // fraction 2 / 1 would give (3 + 2) / 4 = 1.25, yet the result is 1. Negative fractions are
    // not raised to 0.
    const Case cases[] = {
        {4, 1, 0.5f, 1.0f, 0.375},  // the second of four items, half done
        {4, 3, 1.0f, 1.0f, 1.0},    // the last item done
        {4, 3, 2.0f, 1.0f, 1.0},    // capped at 1
        {4, 0, 50.0f, 100.0f, 0.125}, {1, 0, 3.0f, 4.0f, 0.75},
        {0, 0, 0.25f, 1.0f, 0.25},  // without work items the fraction stands alone
        {0, 0, 1.0f, 0.0f, -1.0},   // a total of 0 gives -1
        {2, 1, 1.0f, 0.0f, 0.0},    // (1 + -1) / 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.items) + " items, index " + std::to_string(c.index));
        // A fresh dispatcher per case, so each case sees exactly the one event its report
        // produced.
        auto dispatcher = CV::makeRef<RecordingDispatcher>();
        auto task = CV::makeRef<DMUninstallActivityProgress>(9, 3, dispatcher);
        task->setStage(DMUninstallActivityProgress::kStageUninstalling);
        task->setNumWorkItems(c.items);
        task->setWorkItemIdx(c.index);
        StepActivity item(c.progress, c.total);
        // The task becomes the item's listener, so notifyProgress lands in the task's onProgress,
        // which folds the fraction and publishes.
        item.setListener(task);
        item.notifyProgress();

        // The fold is compared as float, so the expected value is narrowed to float.
        EXPECT_EQ(task->progressValue(), static_cast<float>(c.expected));
        auto events = dispatcher->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].topic, "brax.activity.progress");
        const json::Value& body = events[0].body;
        // The published task body carries the folded value, not the item's own fraction.
        EXPECT_EQ(body["task"]["progress"].GetDouble(), c.expected);
        EXPECT_EQ(body["task"]["taskId"].GetInt64(), 9);
        // The reporting item is the single entry under activity, serialized with its own type and
        // context.
        ASSERT_EQ(body["activity"].Size(), 1u);
        EXPECT_STREQ(body["activity"][0]["type"].GetString(), "test.step");
        EXPECT_STREQ(body["activity"][0]["context"]["step"].GetString(), "copy files");
        // Detaches the task before the item, a local, is destroyed at the end of the iteration.
        item.setListener(nullptr);
    }
}

TEST(DMUninstallActivityProgress, ReportingItselfPublishesItsOwnProgressUnchanged) {
    auto dispatcher = CV::makeRef<RecordingDispatcher>();
    DMUninstallActivityProgress task(4, 2, dispatcher);
    task.setStage(DMUninstallActivityProgress::kStageUninstalling);
    task.setNumWorkItems(4);
    task.setWorkItemIdx(1);
    task.setProgressValue(0.5f);  // as the deployment manager sets it: (index + 1) / number
    // A task reporting on itself publishes its current state without folding again, so repeated
    // calls leave 0.5 and each adds one event.
    task.notifyProgress();
    task.notifyProgress();
    EXPECT_EQ(task.progressValue(), 0.5f);
    auto events = dispatcher->events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.topic, "brax.activity.progress");
        EXPECT_EQ(e.body["task"]["progress"].GetDouble(), 0.5);
        EXPECT_TRUE(e.body["activity"].IsArray());
        // No work item reported here, so activity is an empty array rather than missing.
        EXPECT_EQ(e.body["activity"].Size(), 0u);
    }
}

TEST(CVATaskActivityProgress, EachReportHasItsTopicAndBody) {
    auto dispatcher = CV::makeRef<RecordingDispatcher>();
    auto task = CV::makeRef<DMUninstallActivityProgress>(
        11, 6, dispatcher,
        CV::makeRef<const UninstallWorkItem>(UninstallWorkItem{"acme.tool", "1.0"}));
    // Every report below sees stage finished and the same work item, so the task part is alike in
    // all five events.
    task->setStage(DMUninstallActivityProgress::kStageFinished);
    task->notifyCompleted();
    task->notifyError(UninstallError("bad exit: 3"));
    task->notifyAborted(parsed(R"({"reason":"cancelled"})"));

    // A work item reporting through the task, and one whose JSON cannot be written.
    StepActivity item(1, 2);
    item.setListener(task);
    item.notifyError(UninstallError("locked"));
    // An item whose serialize fails: its completion is still published, just with no entry under
    // activity (count 0 for event 4).
    StepActivity silent(1, 2, /*writable=*/false);
    silent.setListener(task);
    silent.notifyCompleted();
    item.setListener(nullptr);
    silent.setListener(nullptr);

    auto events = dispatcher->events();
    // Three reports by the task itself, then one from each of the two items, in call order.
    ASSERT_EQ(events.size(), 5u);
    const std::vector<std::string> topics = {"brax.activity.completed", "brax.activity.error",
                                             "brax.activity.aborted", "brax.activity.error",
                                             "brax.activity.completed"};
    // Members come in this order: task and activity in each event, then error for error reports or
    // context for aborts, and nothing more for completions.
    const std::vector<std::vector<std::string>> members = {
        {"task", "activity"},
        {"task", "activity", "error"},
        {"task", "activity", "context"},
        {"task", "activity", "error"},
        {"task", "activity"},
    };
    // Only the writable item's error report carries an activity entry.
    const std::vector<unsigned> activityCount = {0, 0, 0, 1, 0};
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const json::Value& body = events[i].body;
        EXPECT_EQ(events[i].topic, topics[i]);
        std::vector<std::string> names;
        for (auto it = body.MemberBegin(); it != body.MemberEnd(); ++it)
            names.push_back(it->name.GetString());
        EXPECT_EQ(names, members[i]);
        EXPECT_EQ(body["activity"].Size(), activityCount[i]);
        EXPECT_STREQ(body["task"]["currentStage"].GetString(), "uninstall.finished");
        EXPECT_STREQ(body["task"]["productIdentifier"].GetString(), "acme.tool");
        EXPECT_EQ(body["task"]["eventStreamRequestId"].GetInt64(), 6);
    }
    EXPECT_EQ(
        json::write(events[1].body["error"]),
        R"({"domain":"brax.uninstall","type":"invalidRequest","context":{"reason":"bad exit: 3"}})");
    // The abort context is passed through exactly as given.
    EXPECT_EQ(json::write(events[2].body["context"]), R"({"reason":"cancelled"})");
    EXPECT_STREQ(events[3].body["error"]["context"]["reason"].GetString(), "locked");
}

TEST(CVATaskActivityProgress, WithoutADispatcherReportsGoNowhere) {
    // With a null dispatcher every report is quietly dropped rather than failing.
    DMUninstallActivityProgress task(1, 1, nullptr);
    task.setStage(1);
    task.notifyProgress();
    task.notifyCompleted();
    task.notifyError(UninstallError("x"));
    task.notifyAborted(parsed("{}"));
    StepActivity item(1, 2);
    // Called directly, the fold still runs; no work-item count is set here, and the item's 1 / 2
    // gives 0.5.
    task.onProgress(item);
    EXPECT_EQ(task.progressValue(), 0.5f);  // the fold still happens
}

TEST(CVATaskActivityProgress, PublishesUnderTheDispatcherLockAndNeverUnderItsOwn) {
    auto dispatcher = CV::makeRef<RecordingDispatcher>();
    auto task = CV::makeRef<DMUninstallActivityProgress>(1, 1, dispatcher);
    task->setStage(1);
    task->setNumWorkItems(2);
    std::atomic<int> checks{0};
    // The hook runs on the publishing thread while the dispatcher lock is held.
    dispatcher->duringDispatch = [&] {
        // Another thread must be able to take the activity's lock right now (the publishing
        // thread does not hold it), and must not get the dispatcher's (the publisher does).
        auto other = std::async(std::launch::async, [&] {
            bool activityFree = task->lock().try_lock();
            if (activityFree)
                task->lock().unlock();
            bool dispatcherFree = dispatcher->dispatchLock().try_lock();
            if (dispatcherFree)
                dispatcher->dispatchLock().unlock();
            return activityFree && !dispatcherFree;
        });
        // get() waits for the probe, so each counted result belongs to the dispatch that is
        // running now.
        if (other.get())
            ++checks;
    };
    StepActivity item(1, 4);
    item.setListener(task);
    item.notifyProgress();
    task->notifyProgress();
    task->notifyCompleted();
    task->notifyError(UninstallError("x"));
    task->notifyAborted(parsed("{}"));
    item.setListener(nullptr);
    // Five reports passed the probe once each: the item's progress, then the task's own progress,
    // completion, error and abort.
    EXPECT_EQ(checks.load(), 5);
}

// Progress reports from several threads while the interface serialises the same activity,
// both directly and from inside a dispatch (dispatcher lock, then the activity's lock).
TEST(DMUninstallActivityProgress, ConcurrentReportsAndReadsStayConsistent) {
    auto dispatcher = CV::makeRef<RecordingDispatcher>();
    auto task = CV::makeRef<DMUninstallActivityProgress>(3, 3, dispatcher);
    task->setStage(1);
    task->setNumWorkItems(8);
    std::atomic<int> readsInDispatch{0};
    // Serializing inside the hook takes the activity's lock while the dispatcher lock is held. If
    // publishing held the activity's lock while waiting for the dispatcher's, this opposite order
    // would deadlock against the reporting threads.
    dispatcher->duringDispatch = [&] {
        json::Document d;
        d.SetObject();
        task->serialize(d, d.GetAllocator());
        ++readsInDispatch;
    };
    constexpr int kReportsPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread reports a fixed fraction t / 4, from 0 to 0.75.
            StepActivity item(static_cast<float>(t), 4.0f);
            for (int i = 0; i < kReportsPerThread; ++i) {
                // Any mix of the threads' indices and fractions keeps the folded value between 0
                // and (7 + 0.75) / 8 ≈ 0.97, which the reader's bounds check.
                task->setWorkItemIdx(i % 8);
                task->onProgress(item);
            }
        });
    }
    std::atomic<bool> stop{false};
    // Serializes over and over, outside any dispatch, while the reports run.
    std::thread reader([&] {
        while (!stop) {
            auto d = written(*task);
            double p = d["progress"].GetDouble();
            EXPECT_GE(p, 0.0);
            EXPECT_LE(p, 1.0);
        }
    });
    for (auto& th : threads)
        th.join();
    // Stopped only after every reporting thread has finished, so the reads overlap the whole run.
    stop = true;
    reader.join();
    // Each onProgress publishes exactly one event, and each event ran the hook once: 4 × 200 =
    // 800.
    EXPECT_EQ(dispatcher->events().size(), 4u * kReportsPerThread);
    EXPECT_EQ(readsInDispatch.load(), 4 * kReportsPerThread);
}

}  // namespace
