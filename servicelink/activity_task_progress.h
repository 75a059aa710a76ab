// CVATaskActivityProgress: an activity that stands for one task of the manager (an uninstall
// request, say) and publishes its own reports to the web interface. It is its own listener:
// notifying it builds an event body and hands it, with its topic, to the
// RemoteEventDispatcher under the dispatcher's lock. Other activities (the work items of the
// task) may report to it as their listener; their JSON then travels in the event too.
// Owned through RefPtr by whoever runs the task; usable from any thread.
//
// Lock order: the body is built (which may take the activity's own lock) and that lock
// released before the dispatcher's lock is taken; publishing never holds the activity's lock.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "servicelink/activity_progress.h"

namespace CV {

class CVATaskActivityProgress : public BraxActivityProgress, public BraxActivityListener {
  public:
    static constexpr const char* kTopicProgress = "brax.activity.progress";
    static constexpr const char* kTopicCompleted = "brax.activity.completed";
    static constexpr const char* kTopicError = "brax.activity.error";
    static constexpr const char* kTopicAborted = "brax.activity.aborted";

    // The dispatcher receives every event of this task; with none, reports go nowhere.
    CVATaskActivityProgress(std::int64_t taskId, std::int64_t eventStreamRequestId,
                            RefPtr<RemoteEventDispatcher> dispatcher);

    // The common members, then "taskId", "eventStreamRequestId", "numOfStages",
    // "currentStageIdx" and "currentStage" (the stage's name, "" when it has none).
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    virtual int numOfStages() const = 0;
    virtual int currentStageIdx() const = 0;
    // The stage's name; "" for an index that names no stage.
    virtual std::string stageName(int index) const = 0;

    // Notifying a task publishes it (through its own listener part, not a set listener).
    void notifyProgress() override;
    void notifyCompleted() override;
    void notifyError(const BraxActivityError& error) override;
    void notifyAborted(const json::Value& context) override;

    // Publish "brax.activity.progress", "…completed", "…error" (with "error") and
    // "…aborted" (with "context"). Each body holds "task" (this task's JSON) and "activity"
    // (an array with the reporting activity's JSON when that is another activity, else
    // empty).
    void onProgress(const BraxActivityProgress& activity) override;
    void onCompleted(const BraxActivityProgress& activity) override;
    void onError(const BraxActivityProgress& activity, const BraxActivityError& error) override;
    void onAborted(const BraxActivityProgress& activity, const json::Value& context) override;

    std::int64_t taskId() const { return taskId_; }
    std::int64_t eventStreamRequestId() const { return eventStreamRequestId_; }

  private:
    // Builds the body (with the extra member when given) and dispatches it.
    void publish(const char* topic, const BraxActivityProgress& activity, const char* extraKey,
                 const json::Value* extra);

    const std::int64_t taskId_;
    const std::int64_t eventStreamRequestId_;
    const RefPtr<RemoteEventDispatcher> dispatcher_;
};

}  // namespace CV
