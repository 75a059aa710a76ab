/*
 * Builds and logs job trees: then() hangs a job beneath every leaf below this one and raises its
 * pending count once per leaf, and dumpTree logs one indented line per job, depth first.
 */
#include "foundation/job.h"

#include <sstream>

#include "foundation/logger.h"

namespace CV {

void JobBase::then(const RefPtr<JobBase>& other, std::uint32_t delayMs) {
    // Null, self-links and jobs already submitted on either side are ignored, so the tree only
    // changes before submission.
    if (!other || other.get() == this || isSubmitted() || other->isSubmitted())
        return;
    addDependantAtLeaves(other, delayMs);
}

void JobBase::addDependantAtLeaves(const RefPtr<JobBase>& other, std::uint32_t delayMs) {
    if (dependants_.empty()) {
        // Each leaf adds one to the count: a job whose leaves are A and B gives `other` a count of
        // 2.
        other->pending_.fetch_add(1, std::memory_order_acq_rel);
        other->delay_ = delayMs;
        dependants_.push_back(other);
        return;
    }
    // A copy: `other` may be a dependant of this job already (it then waits once more).
    auto children = dependants_;
    for (auto& child : children) {
        // Skipping `other` itself keeps it from becoming its own dependant.
        if (child.get() != other.get())
            child->addDependantAtLeaves(other, delayMs);
    }
}

void JobBase::dumpTree(LoggingComponent* component, std::uint32_t depth) {
    if (!component)
        return;
    std::ostringstream line;
    // Indentation is two spaces per level, so depth 3 starts with six spaces.
    line << std::string(depth * 2, ' ') << "-(" << depth << ") "
         << (job_ ? job_->name() : "Unknown") << " [" << poolName_ << "|" << strandName_ << "] "
         << " (" << (submitChildrenOnAbort_ ? "submit children" : "cancel children")
         << " on abort, " << (submitChildrenOnFailure_ ? "submit children" : "cancel children")
         << " on failure) "
         << "descendants: " << dependants_.size();
    component->info(line.str());
    for (auto& child : dependants_)
        child->dumpTree(component, depth + 1);
}

}  // namespace CV
