// CV::ProgramFolderWatcher: the controller's watch over the folder where products appear (the
// service's products folder, <products>/<identifier>/<version>). It runs a
// CV::FileEventMonitor on its own pool "FileEventWatcher" and, for every event inside a
// product's folder (the first path component under a watched folder is a product
// identifier), posts "cva.app.applications.folderActivity" {"updated": true} to the
// interface. A watched folder that does not exist yet (the service has not run) is looked for
// every few seconds and watched once it appears.
//
// Ownership: owned by the controller; the job system shares the monitor while it runs;
// stop() (or the destructor) ends the monitor's loop within half a second.
// Threads: start and stop on any thread (the controller's, in practice); notify runs on the
// monitor's job thread, and so does the notifier; the look for missing folders runs on
// "pool.dflt". lock_ guards monitor_ and the folder list.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/file_event.h"
#include "foundation/file_event_monitor.h"
#include "foundation/observable.h"
#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "foundation/scheduled_task.h"

namespace CV {

class JobManager;

class ProgramFolderWatcher : public Observer<FileEventBatch> {
  public:
    static constexpr const char* kTopic = "cva.app.applications.folderActivity";
    // Seconds between looks for watched folders that do not exist yet.
    static constexpr float kMissingFolderCheckSeconds = 2.0F;
    // The folders watched: the products folder of the service in use.
    static std::vector<std::filesystem::path> defaultFolders();

    using Notifier = std::function<RefPtr<RemoteEventDispatcher>()>;

    ProgramFolderWatcher(JobManager& jobs, Notifier notifier);
    ~ProgramFolderWatcher() override;

    // Watches the folders and submits the monitor to "FileEventWatcher" /
    // "s.FileEventWatcher", creating that pool with one thread. Folders that do not exist
    // yet are watched once they appear. False when the job manager declined it.
    bool start(const std::vector<std::filesystem::path>& folders);
    void stop();

    void notify(FileEventBatch& batch) override;

    // Whether the path lies in a product's folder under one of the folders: its first
    // component below the folder is a product identifier.
    static bool isProductPath(const std::string& path,
                              const std::vector<std::filesystem::path>& folders);

  private:
    bool startMonitor();
    bool lookForMissingFolders();

    JobManager& jobs_;
    Notifier notifier_;
    std::mutex lock_;
    std::vector<std::filesystem::path> folders_;
    bool missing_ = false;  // some folder did not exist when the monitor started
    bool stopped_ = false;
    RefPtr<FileEventMonitor> monitor_;
    RefPtr<PeriodicTask> look_;
};

}  // namespace CV
