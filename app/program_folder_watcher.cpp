/*
 * Watches the product folders with a file-event monitor and posts a folder-activity notice to the
 * interface for each event inside a product's folder. start stores the folder list and calls
 * startMonitor. startMonitor watches only the folders that exist, records in missing_ whether any
 * were absent, and submits the monitor to its own one-thread pool. When a folder was absent, a
 * periodic task runs lookForMissingFolders, which replaces the monitor once a folder exists. The
 * monitor calls notify on its job thread. After stop, startMonitor and the look do nothing.
 */
#include "app/program_folder_watcher.h"

#include <system_error>

#include "deployment/helper_launch.h"
#include "deployment/package_manifest.h"
#include "foundation/job_manager.h"

namespace CV {
namespace {

namespace fs = std::filesystem;

class FolderActivity : public Serializable {
  public:
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        if (!obj.IsObject())
            obj.SetObject();
        json::set(obj, "updated", true, alloc);
        return true;
    }
};

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::vector<std::filesystem::path> ProgramFolderWatcher::defaultFolders() {
    // The products folder of the service this program talks to (system-wide or the user's).
    return {ServiceInstallation::probe().productsDir};
}

ProgramFolderWatcher::ProgramFolderWatcher(JobManager& jobs, Notifier notifier)
    : jobs_(jobs), notifier_(std::move(notifier)) {}

ProgramFolderWatcher::~ProgramFolderWatcher() {
    stop();
}

bool ProgramFolderWatcher::start(const std::vector<std::filesystem::path>& folders) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A second start while a monitor exists keeps the first folder list and reports success.
        if (monitor_)
            return true;
        folders_ = folders;
    }
    if (!startMonitor())
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    // A periodic look is scheduled only when some folder was absent, and only once.
    if (missing_ && !look_) {
        look_ = makeRef<PeriodicTask>("ProgramFolderLook", kMissingFolderCheckSeconds);
        look_->setAction([this] { return lookForMissingFolders(); });
        jobs_.schedule(look_);
    }
    return true;
}

bool ProgramFolderWatcher::startMonitor() {
    auto monitor = makeRef<FileEventMonitor>();
    monitor->setJobManager(&jobs_);
    bool missing = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // After stop no new monitor is made, so the look cannot start watching again.
        if (stopped_)
            return false;
        for (const auto& folder : folders_) {
            if (isFolder(folder))
                monitor->addFolder(folder.string());
            else
                missing = true;
        }
        // missing_ is recomputed for each new monitor. It turns false once every folder exists,
        // and the look then ends.
        missing_ = missing;
        monitor_ = monitor;
    }
    monitor->addObserver(this);
    jobs_.createPoolWithStrand(FileEventMonitor::kPoolName, FileEventMonitor::kStrandName, 1);
    return jobs_.submit(monitor, FileEventMonitor::kPoolName, FileEventMonitor::kStrandName);
}

bool ProgramFolderWatcher::lookForMissingFolders() {
    RefPtr<FileEventMonitor> old;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_ || !missing_)
            return false;
        bool appeared = false;
        // appeared is true when any listed folder exists now, and watchedNow counts those folders.
        // Returning true here keeps the periodic task running with the current monitor.
        for (const auto& folder : folders_)
            appeared = appeared || isFolder(folder);
        // Only a folder that was missing and now exists changes anything; the monitor's
        // folders are fixed once it runs, so it is replaced by one that watches them all.
        std::size_t watchedNow = 0;
        for (const auto& folder : folders_)
            watchedNow += isFolder(folder) ? 1 : 0;
        if (!appeared || watchedNow == 0)
            return true;
        old = monitor_;
    }
    // The old monitor's loop is waited for outside lock_, because its notify takes lock_.
    if (old)
        old->stopAndWait();
    startMonitor();
    std::lock_guard<std::mutex> guard(lock_);
    return missing_ && !stopped_;  // keep looking while a folder is still missing
}

void ProgramFolderWatcher::stop() {
    RefPtr<FileEventMonitor> monitor;
    RefPtr<PeriodicTask> look;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
        monitor = monitor_;
        look = look_;
    }
    // Both are stopped outside lock_. The monitor's notify takes lock_, so waiting for its loop
    // while holding lock_ could never end.
    if (look)
        look->cancel();
    // Waits for the loop, so that no batch reaches this observer after it is gone.
    if (monitor)
        monitor->stopAndWait();
}

bool ProgramFolderWatcher::isProductPath(const std::string& path,
                                         const std::vector<std::filesystem::path>& folders) {
    // Example: folder /p and path /p/./com.x/1.0/a give rel com.x/1.0/a, and its first part com.x
    // is checked as an identifier. /p itself gives "." and /q/a gives a rel starting with "..",
    // and both are skipped.
    const fs::path target = fs::path(path).lexically_normal();
    for (const auto& folder : folders) {
        const fs::path rel = target.lexically_relative(folder.lexically_normal());
        if (rel.empty() || rel == "." || *rel.begin() == "..")
            continue;
        if (PackageManifest::isValidIdentifier(rel.begin()->string()))
            return true;
    }
    return false;
}

void ProgramFolderWatcher::notify(FileEventBatch& batch) {
    std::vector<fs::path> folders;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The list is copied so that events are matched without holding lock_.
        folders = folders_;
    }
    for (const auto& event : batch) {
        if (!event || !isProductPath(event->path(), folders))
            continue;
        // One notice is posted per matching event, so a batch with three product events posts
        // three. A notifier that returns null posts nothing.
        if (RefPtr<RemoteEventDispatcher> notifier = notifier_ ? notifier_() : nullptr)
            notifier->dispatch(kTopic, FolderActivity());
    }
}

}  // namespace CV
