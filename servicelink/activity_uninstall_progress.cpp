/*
 * Keeps the state of one uninstall under a recursive mutex and supplies it to the task's
 * serialisation and publishing. Getters and setters each take lock_ for their own access;
 * serialize holds it across the whole write, and the base serialisation calls back into
 * currentStageIdx and progress, which take it again on the same thread, so the mutex must be
 * recursive. onProgress turns a work item's report into the overall fraction and publishes only
 * after releasing the lock.
 */
#include "servicelink/activity_uninstall_progress.h"

#include <algorithm>
#include <utility>

namespace CV {

using Hold = std::lock_guard<std::recursive_mutex>;

DMUninstallActivityProgress::DMUninstallActivityProgress(
    std::int64_t taskId, std::int64_t eventStreamRequestId,
    RefPtr<RemoteEventDispatcher> dispatcher, RefPtr<const UninstallWorkItem> currentWorkItem)
    : CVATaskActivityProgress(taskId, eventStreamRequestId, std::move(dispatcher)),
      currentWorkItem_(std::move(currentWorkItem)) {}

int DMUninstallActivityProgress::currentStageIdx() const {
    Hold hold(lock_);
    return currentStage_;
}

// Takes no lock: it only maps the constant stage numbers to names.
std::string DMUninstallActivityProgress::stageName(int index) const {
    switch (index) {
        case kStageIdle:
            return "uninstall.idle";
        case kStageUninstalling:
            return "uninstall.uninstalling";
        case kStageFinished:
            return "uninstall.finished";
        default:
            return {};
    }
}

bool DMUninstallActivityProgress::isInactive() const {
    Hold hold(lock_);
    return currentStage_ != kStageUninstalling;
}

float DMUninstallActivityProgress::progress() const {
    Hold hold(lock_);
    // isInactive locks lock_ again on this thread, which the recursive mutex allows.
    return isInactive() ? 0.0f : progress_;
}

bool DMUninstallActivityProgress::serialize(json::Value& obj, json::Allocator& alloc) const {
    Hold hold(lock_);  // one snapshot for the common members and ours
    if (!CVATaskActivityProgress::serialize(obj, alloc))
        return false;
    json::set(obj, "numWorkItems", numWorkItems_, alloc);
    json::set(obj, "workItemIdx", workItemIdx_, alloc);
    // Without a current work item the two identifier members are left out.
    if (currentWorkItem_) {
        json::set(obj, "productIdentifier", currentWorkItem_->productIdentifier, alloc);
        json::set(obj, "contentIdentifier", currentWorkItem_->contentIdentifier, alloc);
    }
    return true;
}

void DMUninstallActivityProgress::onProgress(const BraxActivityProgress& activity) {
    if (&activity != this) {
        // Read the reporting activity before taking our lock, so that its own lock is never
        // taken inside ours.
        const float p = activity.progress();
        const float t = activity.total();
        // For progress 3 of total 6 the fraction is 0.5; a total of 0 gives -1.
        const float fraction = t != 0.0f ? p / t : -1.0f;
        Hold hold(lock_);
        // With no work items the fraction stands for the whole uninstall.
        if (numWorkItems_ < 1) {
            progress_ = fraction;
        } else {
            // With 4 work items, index 1 and fraction 0.5 this is (1 + 0.5) / 4 = 0.375; index 4
            // with fraction 0.5 would give 1.125 and is capped at 1.
            progress_ = std::min(1.0f, (static_cast<float>(workItemIdx_) + fraction) /
                                           static_cast<float>(numWorkItems_));
        }
    }
    CVATaskActivityProgress::onProgress(activity);  // publishes, outside the lock
}

void DMUninstallActivityProgress::setStage(int stage) {
    Hold hold(lock_);
    // Stored as given; stageName covers only 0 to 2, so another value serialises with an empty
    // name and counts as inactive.
    currentStage_ = stage;
}

void DMUninstallActivityProgress::setNumWorkItems(std::int64_t n) {
    Hold hold(lock_);
    numWorkItems_ = n;
}

std::int64_t DMUninstallActivityProgress::numWorkItems() const {
    Hold hold(lock_);
    return numWorkItems_;
}

void DMUninstallActivityProgress::setWorkItemIdx(std::int64_t i) {
    Hold hold(lock_);
    workItemIdx_ = i;
}

std::int64_t DMUninstallActivityProgress::workItemIdx() const {
    Hold hold(lock_);
    return workItemIdx_;
}

void DMUninstallActivityProgress::setProgressValue(float p) {
    Hold hold(lock_);
    // Stored as given, with no check of range or stage.
    progress_ = p;
}

float DMUninstallActivityProgress::progressValue() const {
    Hold hold(lock_);
    return progress_;
}

void DMUninstallActivityProgress::setCurrentWorkItem(RefPtr<const UninstallWorkItem> item) {
    Hold hold(lock_);
    currentWorkItem_ = std::move(item);
}

RefPtr<const UninstallWorkItem> DMUninstallActivityProgress::currentWorkItem() const {
    Hold hold(lock_);
    return currentWorkItem_;
}

}  // namespace CV
