/*
 * Makes a task activity publish its reports as events instead of calling a set listener. Each
 * notify method routes to the matching on* method of the task itself; those, and reports from
 * other activities that use the task as their listener, all go through publish. publish builds one
 * JSON body in its own document and hands it to the dispatcher wrapped in a JsonPayload.
 */
#include "servicelink/activity_task_progress.h"

#include <exception>
#include <utility>

namespace CV {
namespace {

// An event body built beforehand, handed to the dispatcher as a payload.
class JsonPayload : public Serializable {
  public:
    // Keeps only a reference to body, so the payload must not outlive the document it was built
    // from; publish uses it as a temporary.
    explicit JsonPayload(const json::Value& body) : body_(body) {}
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        // Deep-copies the prepared body into the dispatcher's value and allocator.
        obj.CopyFrom(body_, alloc);
        return true;
    }

  private:
    const json::Value& body_;
};

}  // namespace

CVATaskActivityProgress::CVATaskActivityProgress(std::int64_t taskId,
                                                 std::int64_t eventStreamRequestId,
                                                 RefPtr<RemoteEventDispatcher> dispatcher)
    : taskId_(taskId),
      eventStreamRequestId_(eventStreamRequestId),
      dispatcher_(std::move(dispatcher)) {}

bool CVATaskActivityProgress::serialize(json::Value& obj, json::Allocator& alloc) const {
    // Returns false without adding the task members when the base serialisation fails.
    if (!BraxActivityProgress::serialize(obj, alloc))
        return false;
    // The stage index is read once so "currentStageIdx" and "currentStage" describe the same stage
    // even if it changes meanwhile.
    const int stage = currentStageIdx();
    json::set(obj, "taskId", taskId_, alloc);
    json::set(obj, "eventStreamRequestId", eventStreamRequestId_, alloc);
    json::set(obj, "numOfStages", numOfStages(), alloc);
    json::set(obj, "currentStageIdx", stage, alloc);
    json::set(obj, "currentStage", stageName(stage), alloc);
    return true;
}

void CVATaskActivityProgress::notifyProgress() {
    // Calls this object's own onProgress, so a listener installed through setListener is not
    // called.
    onProgress(*this);
}
void CVATaskActivityProgress::notifyCompleted() {
    onCompleted(*this);
}
void CVATaskActivityProgress::notifyError(const BraxActivityError& error) {
    onError(*this, error);
}
void CVATaskActivityProgress::notifyAborted(const json::Value& context) {
    onAborted(*this, context);
}

void CVATaskActivityProgress::onProgress(const BraxActivityProgress& activity) {
    publish(kTopicProgress, activity, nullptr, nullptr);
}

void CVATaskActivityProgress::onCompleted(const BraxActivityProgress& activity) {
    publish(kTopicCompleted, activity, nullptr, nullptr);
}

void CVATaskActivityProgress::onError(const BraxActivityProgress& activity,
                                      const BraxActivityError& error) {
    // The error is written into a document of its own; publish then copies it into the body's
    // allocator.
    json::Document e;
    e.SetObject();
    error.serialize(e, e.GetAllocator());
    publish(kTopicError, activity, "error", &e);
}

void CVATaskActivityProgress::onAborted(const BraxActivityProgress& activity,
                                        const json::Value& context) {
    publish(kTopicAborted, activity, "context", &context);
}

void CVATaskActivityProgress::publish(const char* topic, const BraxActivityProgress& activity,
                                      const char* extraKey, const json::Value* extra) {
    // Without a dispatcher nothing is built or sent.
    if (!dispatcher_)
        return;
    json::Document body;
    body.SetObject();
    auto& alloc = body.GetAllocator();

    json::Value task(rapidjson::kObjectType);
    // The task is serialised into the body's allocator; its return value is not checked.
    serialize(task, alloc);
    json::set(body, "task", std::move(task), alloc);

    json::Value reporting(rapidjson::kArrayType);
    // A report of the task about itself leaves "activity" as an empty array, since "task" already
    // holds its JSON.
    if (&activity != this) {
        json::Value one(rapidjson::kObjectType);
        bool ok = false;
        try {
            ok = activity.serialize(one, alloc);
        } catch (const std::exception&) {
            ok = false;  // a reporting activity that cannot be written leaves "activity" empty
        }
        if (ok)
            reporting.PushBack(one, alloc);
    }
    json::set(body, "activity", std::move(reporting), alloc);

    // The extra value is deep-copied into the body, so the caller's error document or context is
    // not referred to after publish returns.
    if (extraKey && extra)
        json::set(body, extraKey, json::Value(*extra, alloc), alloc);

    // Every lock of this activity is released by now; only the dispatcher's is taken.
    dispatcher_->dispatch(topic, JsonPayload(body));
}

}  // namespace CV
