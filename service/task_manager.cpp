/*
 * Keeps a table of running deploy tasks keyed by id, each with the thread that runs it. start
 * first collects the threads of finished tasks under the lock and joins them after releasing it.
 * It refuses a second task for the same product identifier, and refuses everything once stop has
 * begun. stop takes the whole table out, cancels each task and then joins each thread. recover
 * does not use the table: it reconciles the products folder with the database rows.
 */
#include "service/task_manager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "deployment/package_manifest.h"
#include "foundation/logger.h"

namespace tolva::service {

namespace fs = std::filesystem;

TaskManager::TaskManager(EventStreamHub& hub, DeployTask::Environment environment)
    : hub_(hub), env_(std::move(environment)) {
    // Ids continue from the clock, so a restarted service never hands out an id that a
    // manager may still hold for a task of the previous run (one new task per second would
    // be needed to catch up with it). They stay below 2^31 until 2038.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // For example, a service started at 1,700,000,000 seconds since the epoch gives its first task
    // that id. The max keeps the id at least 1 if the clock reads before the epoch.
    nextId_ = std::max<std::int64_t>(1, now);
}

TaskManager::~TaskManager() {
    stop();
}

// Finished entries leave the table, and their threads are handed out so the caller can join them
// after releasing the lock.
void TaskManager::joinFinishedLocked(std::vector<std::thread>& out) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->second.task->isFinished()) {
            out.push_back(std::move(it->second.thread));
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

TaskManager::eStart TaskManager::start(DeployRequest request, const CatalogueRelease& release,
                                       std::int64_t* taskId) {
    std::vector<std::thread> done;
    eStart result = eStart::kStarted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        joinFinishedLocked(done);
        if (stopping_) {
            result = eStart::kStopping;
        } else {
            // Finished tasks were removed just above, so any entry still here with the same
            // identifier blocks the new task.
            for (const auto& [id, e] : tasks_)
                if (e.task->request().identifier == request.identifier)
                    result = eStart::kBusy;
        }
        if (result == eStart::kStarted) {
            const std::int64_t id = nextId_++;
            auto publisher =
                makeRef<TaskEventPublisher>(hub_, id, request.eventStreamRequestId, request.origin);
            auto task = makeRef<DeployTask>(id, std::move(request), release, env_, publisher);
            Entry& e = tasks_[id];
            e.task = task;
            // The lambda holds its own reference, so the task stays alive while its thread runs,
            // even after its entry has left the table.
            e.thread = std::thread([task] { task->run(); });
            *taskId = id;
        }
    }
    for (auto& t : done)
        t.join();
    return result;
}

std::vector<std::int64_t> TaskManager::cancel(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> running;
    std::lock_guard<std::mutex> guard(lock_);
    for (std::int64_t id : ids) {
        auto it = tasks_.find(id);
        if (it != tasks_.end() && !it->second.task->isFinished()) {
            it->second.task->cancel();
            running.push_back(id);
        }
    }
    return running;
}

bool TaskManager::isRunning(const std::string& identifier) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [id, e] : tasks_)
        if (!e.task->isFinished() && e.task->request().identifier == identifier)
            return true;
    return false;
}

void TaskManager::stop() {
    std::map<std::int64_t, Entry> tasks;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        // The swap empties the table under the lock, and with stopping_ set no new task can enter.
        // cancel and join then run without the lock. A second call, such as the one from the
        // destructor, finds an empty table.
        tasks.swap(tasks_);
    }
    // Every task is asked to cancel before any thread is joined, so the tasks wind down together
    // rather than one after another.
    for (auto& [id, e] : tasks)
        e.task->cancel();
    for (auto& [id, e] : tasks)
        if (e.thread.joinable())
            e.thread.join();
}

void TaskManager::recover(const fs::path& productsDir, ProductDatabase& database) {
    auto* log = CV::Logger::instance().getComponent("Deploy");
    // Read first: a database that cannot be read must never look like one without rows.
    const std::vector<InstalledProduct> rows = database.installed();

    std::error_code ec;
    const fs::path staging = productsDir / DeployTask::kStagingFolder;
    // Anything in the staging folder belongs to installs that never finished, so the folder is
    // removed whole.
    if (fs::exists(staging, ec) && !fs::is_empty(staging, ec)) {
        CV::LogLine(log, CV::kLogInfo) << "Removing the staging folders of interrupted installs";
        fs::remove_all(staging, ec);
    }
    std::set<std::pair<std::string, std::string>> recorded;
    for (const auto& row : rows)
        recorded.emplace(row.identifier, row.version);

    std::set<std::string> complete;  // install paths with a complete marker
    // If ec is set, for example because the products folder is missing, this loop runs zero times
    // and only the row check below acts.
    for (const auto& product : fs::directory_iterator(productsDir, ec)) {
        const std::string id = product.path().filename().string();
        std::error_code inner;
        if (!product.is_directory(inner) || id == DeployTask::kStagingFolder ||
            !CV::PackageManifest::isValidIdentifier(id))
            continue;
        for (const auto& version : fs::directory_iterator(product.path(), inner)) {
            std::error_code e;
            if (!version.is_directory(e))
                continue;
            const std::string v = version.path().filename().string();
            if (!DeployTask::hasCompleteMarker(version.path(), id, v)) {
                // Never finished, or half removed: nothing in it can be trusted.
                CV::LogLine(log, CV::kLogWarning)
                    << "Removing the incomplete install " << id << " " << v;
                fs::remove_all(version.path(), e);
                continue;
            }
            complete.insert(version.path().string());
            if (!recorded.count({id, v})) {
                CV::LogLine(log, CV::kLogWarning)
                    << "Restoring the record of the complete install " << id << " " << v;
                InstalledProduct row;
                row.identifier = id;
                row.version = v;
                row.installPath = version.path().string();
                // The record's install time is the marker file's modification time. If that time
                // cannot be read, installedAt keeps its default.
                const auto stamp =
                    fs::last_write_time(version.path() / DeployTask::kInstallMarker, e);
                if (!e)
                    row.installedAt = std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::file_clock::to_sys(stamp).time_since_epoch())
                                          .count();
                database.record(row);
            }
        }
    }
    for (const auto& row : rows) {
        const fs::path path(row.installPath);
        // The complete set saves a second marker check for folders scanned above. A row whose path
        // lies elsewhere is still checked on disk. Rows of incomplete folders removed above fail
        // both checks and are dropped.
        if (complete.count(path.string()) ||
            DeployTask::hasCompleteMarker(path, row.identifier, row.version))
            continue;
        CV::LogLine(log, CV::kLogWarning)
            << "Dropping the record of missing install " << row.identifier << " " << row.version;
        database.remove(row.identifier, row.version);
    }
}

}  // namespace tolva::service
