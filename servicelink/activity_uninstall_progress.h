// DMUninstallActivityProgress: the progress of one uninstall request, as the deployment
// manager runs it. Owned through RefPtr by the deployment manager for as long as the
// uninstall runs. Its stage moves idle (0) → uninstalling (1) → finished (2), set by the
// deployment manager together with the number of work items, the current index and the
// current work item; progress arrives from the current work item's activity (onProgress) on
// the event stream's threads while the interface may serialise the activity.
//
// Threads: any. The activity's lock guards its stage, counters, progress and current work
// item; it is recursive and may be held around several calls (the deployment manager's
// compare-and-update of the counters), but never while notifying: publishing takes the
// dispatcher's lock, and only after this lock is released.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/ref_ptr.h"
#include "servicelink/activity_task_progress.h"

namespace CV {

// What an uninstall is working on.
struct UninstallWorkItem {
    std::string productIdentifier;
    std::string contentIdentifier;
};

class DMUninstallActivityProgress : public CVATaskActivityProgress {
  public:
    static constexpr const char* kTypeName = "brax.uninstall.content";
    static constexpr int kStageIdle = 0;
    static constexpr int kStageUninstalling = 1;
    static constexpr int kStageFinished = 2;
    static constexpr int kNumStages = 3;

    DMUninstallActivityProgress(std::int64_t taskId, std::int64_t eventStreamRequestId,
                                RefPtr<RemoteEventDispatcher> dispatcher,
                                RefPtr<const UninstallWorkItem> currentWorkItem = nullptr);

    std::string typeName() const override { return kTypeName; }
    int numOfStages() const override { return kNumStages; }
    int currentStageIdx() const override;
    // "uninstall.idle", "uninstall.uninstalling", "uninstall.finished"; "" otherwise.
    std::string stageName(int index) const override;
    // True unless uninstalling.
    bool isInactive() const override;
    // 0 while inactive, else the progress field (0 to 1).
    float progress() const override;
    float total() const override { return 1.0f; }

    // Everything the task writes, then "numWorkItems", "workItemIdx" and, with a current work
    // item, "productIdentifier" and "contentIdentifier"; all of it from one locked snapshot.
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    // From the current work item's activity: folds its fraction into the whole
    // ((index + fraction) / number of work items, at most 1; the fraction alone without work
    // items), then publishes "brax.activity.progress". A report of this activity itself only
    // publishes: its progress is already the whole.
    void onProgress(const BraxActivityProgress& activity) override;

    // The lock that guards the fields below (see the header comment).
    std::recursive_mutex& lock() const { return lock_; }

    void setStage(int stage);
    void setNumWorkItems(std::int64_t n);
    std::int64_t numWorkItems() const;
    void setWorkItemIdx(std::int64_t i);
    std::int64_t workItemIdx() const;
    // The raw progress field, whatever the stage.
    void setProgressValue(float p);
    float progressValue() const;
    void setCurrentWorkItem(RefPtr<const UninstallWorkItem> item);
    RefPtr<const UninstallWorkItem> currentWorkItem() const;

  private:
    mutable std::recursive_mutex lock_;
    RefPtr<const UninstallWorkItem> currentWorkItem_;
    int currentStage_ = kStageIdle;
    std::int64_t numWorkItems_ = 0;
    std::int64_t workItemIdx_ = 0;
    float progress_ = 0.0f;
};

}  // namespace CV
