// CV::FileEventMonitor: watches folder trees and tells its observers in which folder
// something happened. It is at once an observable subject and a long-running job: folders
// are added first, then the monitor is submitted to its own one-thread pool
// "FileEventWatcher", strand "s.FileEventWatcher", where its loop runs until the job is
// skipped or cancelled (stop()) or the job manager stops.
//
//   auto monitor = CV::makeRef<CV::FileEventMonitor>();
//   monitor->addFolder("/opt/tolva");
//   monitor->addObserver(this);
//   jm.createPoolWithStrand(CV::FileEventMonitor::kPoolName, CV::FileEventMonitor::kStrandName, 1);
//   jm.submit(monitor, CV::FileEventMonitor::kPoolName, CV::FileEventMonitor::kStrandName);
//
// Each batch that observers see holds exactly one event; observers run on the monitor's job
// thread with the monitor's lock held.
//
// Ownership: shared (RefPtr); the job system keeps it alive while the loop runs. The folder
// watcher thread lives from the first addFolder until the monitor is destroyed.
// Threads: addFolder and stop from any thread; run on the job's thread. The monitor's lock
// (recursive) guards the pending batch and serialises addFolder with delivery.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "foundation/file_event.h"
#include "foundation/job.h"
#include "foundation/observable.h"

namespace CV {

class JobManager;
class FileEventMonitorPrivate;

class FileEventMonitor : public Observable<FileEventBatch>, public Job {
  public:
    static constexpr const char* kJobName = "cv.file.mon";
    static constexpr const char* kPoolName = "FileEventWatcher";
    static constexpr const char* kStrandName = "s.FileEventWatcher";
    // Thrown as a plain character pointer by addFolder once the loop runs.
    static constexpr const char* kErrAlreadyRunning = "Monitor already running";
    // Thrown as std::runtime_error by a second run while one runs.
    static constexpr const char* kErrServerRunning = "server already running";
    static constexpr const char* kOverflowLine = "Queue overflowed.";
    // The longest the loop waits before it looks at its stop conditions again.
    static constexpr int kWaitMs = 500;

    FileEventMonitor();
    ~FileEventMonitor() override;

    // Watches the folder tree (folders created later included). Throws kErrAlreadyRunning
    // (a const char*) when the loop already runs. A folder that cannot be watched gives no
    // events and no error. Returns true.
    bool addFolder(const std::string& folder);

    // Ends the loop within kWaitMs (cancels the job and wakes the loop). Any thread.
    void stop();
    // stop(), then waits (at most `timeout`) until the loop has ended, so that observers can
    // go away safely. From the loop's own thread (an observer) it only stops. True when the
    // loop is not running any more.
    bool stopAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Changes waiting for the loop (at most DirectoryChangeReader::kMaxQueued).
    std::size_t queuedChanges() const;

    // The manager whose stopping flag ends the loop; JobManager::instance() when not set.
    void setJobManager(JobManager* manager);

    const char* name() const override { return kJobName; }
    // The monitor loop; returns done when it ends.
    eJobResult run() override;

  private:
    void deliver(const FileEvent& event);

    std::unique_ptr<FileEventMonitorPrivate> d_;
};

// The folder in which the change to `path` happened: the path itself when it names an
// existing folder, else everything before its last "/" (after trailing separators were
// stripped); a path without a separator stays as it is.
std::string fileEventFolder(const std::string& path);

}  // namespace CV
