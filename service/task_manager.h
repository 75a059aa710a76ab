// TaskManager: starts deploy tasks (one thread each), finds them again for cancel, and
// joins them at shutdown. At most one task per product identifier runs at a time.
//
// Ownership: owned by BraxService. Thread-safe: one lock guards the task table; tasks run
// outside it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ref_ptr.h"
#include "service/deploy_task.h"

namespace tolva::service {

using CV::makeRef;
using CV::RefPtr;

class TaskManager {
  public:
    TaskManager(EventStreamHub& hub, DeployTask::Environment environment);
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    enum class eStart { kStarted, kBusy, kStopping };
    // Starts the task; its id in *taskId.
    eStart start(DeployRequest request, const CatalogueRelease& release, std::int64_t* taskId);
    // Asks the running tasks among ids to stop. Returns the ids that were running.
    std::vector<std::int64_t> cancel(const std::vector<std::int64_t>& ids);
    bool isRunning(const std::string& identifier) const;
    // Cancels every task and joins the threads.
    void stop();

    // Brings the database and the products folder into agreement after a stop or a crash:
    // the staging folders and the version folders without a complete install marker are
    // removed (with their records), a complete version folder without a record gets its
    // record back, and a record whose folder has no complete marker is dropped. The records
    // are read before anything is touched; a database that cannot be read or written throws
    // std::runtime_error and leaves the rest as it is. Complete installs are never removed.
    static void recover(const std::filesystem::path& productsDir, ProductDatabase& database);

  private:
    struct Entry {
        RefPtr<DeployTask> task;
        std::thread thread;
    };
    void joinFinishedLocked(std::vector<std::thread>& out);

    EventStreamHub& hub_;
    const DeployTask::Environment env_;
    mutable std::mutex lock_;  // guards everything below
    bool stopping_ = false;
    std::int64_t nextId_ = 1;
    std::map<std::int64_t, Entry> tasks_;
};

}  // namespace tolva::service
