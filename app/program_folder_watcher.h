// CV::ProgramFolderWatcher: the controller's watch over the folders where products live (the
// service's products folder and its data folder). It runs a CV::FileEventMonitor on its own
// pool "FileEventWatcher" and, for every event whose path names one of our products'
// folders, posts "cva.app.applications.folderActivity" {"updated": true} to the interface.
//
// Ownership: owned by the controller; the job system shares the monitor while it runs;
// stop() (or the destructor) ends the monitor's loop within half a second.
// Threads: start and stop on any thread (the controller's, in practice); notify runs on the
// monitor's job thread, and so does the notifier.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/file_event.h"
#include "foundation/file_event_monitor.h"
#include "foundation/observable.h"
#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"

namespace CV {

class JobManager;

class ProgramFolderWatcher : public Observer<FileEventBatch> {
  public:
    static constexpr const char* kTopic = "cva.app.applications.folderActivity";
    // Folder names of our main products (lower case): activity in a path holding one of
    // them is activity of our products.
    static const std::vector<std::string>& productFolderNames();
    // The folders watched: the products folder and the service's data folder.
    static std::vector<std::filesystem::path> defaultFolders();

    using Notifier = std::function<RemoteEventDispatcher*()>;

    ProgramFolderWatcher(JobManager& jobs, Notifier notifier);
    ~ProgramFolderWatcher() override;

    // Watches the folders (missing ones are skipped by the monitor) and submits the monitor
    // to "FileEventWatcher" / "s.FileEventWatcher", creating that pool with one thread.
    // False when the job manager declined it.
    bool start(const std::vector<std::filesystem::path>& folders);
    void stop();

    void notify(FileEventBatch& batch) override;

    // Whether the path is inside one of our products' folders.
    static bool isProductPath(const std::string& path);

  private:
    JobManager& jobs_;
    Notifier notifier_;
    RefPtr<FileEventMonitor> monitor_;
};

}  // namespace CV
