/*
 * Runs the monitor loop as a job. The loop waits on the DirectoryChangeReader and turns each
 * queued change into a FileEvent naming the folder where it happened. Each event goes to the
 * observers as a batch of one. FileEventMonitorPrivate holds the shared state: the recursive lock
 * held during delivery, the running flag that addFolder checks, and stateLock/stateCv with
 * loopActive and loopThread, which let stopAndWait wait for the loop to end. stop cancels the job
 * and wakes the reader, so the loop notices within one wait.
 */
#include "foundation/file_event_monitor.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/directory_change_reader.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"

namespace CV {

class FileEventMonitorPrivate {
  public:
    FileEventMonitorPrivate() : log(Logger::instance().getComponent("FileEventMon")) {}
    // Ends the watcher thread. The reader's own destructor then finds no server and does nothing
    // more.
    virtual ~FileEventMonitorPrivate() { reader.stop(); }

    // The channel stays registered: the logger shares components by name, and another
    // monitor may still write to it.
    LoggingComponent* log;
    // Recursive so an observer, running under this lock on the loop thread, can call addFolder
    // without deadlocking; that call then throws, because running is set.
    std::recursive_mutex lock;  // guards pending; held while observers run
    FileEventBatch pending;
    std::atomic<bool> running{false};
    std::mutex stateLock;  // guards loopActive, loopThread; never held while observers run
    std::condition_variable stateCv;
    bool loopActive = false;
    std::thread::id loopThread;
    std::atomic<JobManager*> manager{nullptr};
    DirectoryChangeReader reader;
};

FileEventMonitor::FileEventMonitor() : d_(std::make_unique<FileEventMonitorPrivate>()) {}

FileEventMonitor::~FileEventMonitor() = default;

bool FileEventMonitor::addFolder(const std::string& folder) {
    LogLine(d_->log, kLogInfo) << "Monitoring '" << folder << "' for io activity";
    std::lock_guard<std::recursive_mutex> guard(d_->lock);
    // running is cleared under this same lock, so this check cannot interleave with the loop's
    // shutdown or with a delivery.
    if (d_->running.load(std::memory_order_acquire))
        throw kErrAlreadyRunning;
    d_->reader.addFolder(folder);
    return true;
}

void FileEventMonitor::stop() {
    cancel();
    d_->reader.wake();
}

std::size_t FileEventMonitor::queuedChanges() const {
    return d_->reader.queued();
}

bool FileEventMonitor::stopAndWait(std::chrono::milliseconds timeout) {
    stop();
    std::unique_lock<std::mutex> guard(d_->stateLock);
    // On the loop's own thread the loop cannot end while this call waits, so it returns false at
    // once.
    if (d_->loopThread == std::this_thread::get_id())
        return false;
    // Returns the predicate's value: false when the timeout passed with the loop still active.
    return d_->stateCv.wait_for(guard, timeout, [this] { return !d_->loopActive; });
}

void FileEventMonitor::setJobManager(JobManager* manager) {
    d_->manager.store(manager, std::memory_order_release);
}

eJobResult FileEventMonitor::run() {
    d_->log->info("Starting");
    {
        std::lock_guard<std::mutex> guard(d_->stateLock);
        // loopActive is set under stateLock before the loop starts, so a concurrent second run
        // sees it and throws.
        if (d_->loopActive || d_->running.load(std::memory_order_acquire))
            throw std::runtime_error(kErrServerRunning);
        d_->loopActive = true;
        d_->loopThread = std::this_thread::get_id();
    }
    JobManager* manager = d_->manager.load(std::memory_order_acquire);
    if (!manager)
        manager = &JobManager::instance();

    // The wait returns after at most kWaitMs, so these conditions are rechecked at least that
    // often.
    while (!skip() && !isCancelled() && !manager->isStopping()) {
        // Set only once the first stop check passes, so addFolder still succeeds until the loop
        // actually starts.
        d_->running.store(true, std::memory_order_release);
        if (d_->reader.wait(std::chrono::milliseconds(kWaitMs)) !=
            DirectoryChangeReader::WaitResult::kReady)
            continue;
        // Overflow is checked before pop, so the whole backlog goes, including changes queued
        // before the overflow.
        if (d_->reader.discardIfOverflowed()) {
            // Standard output, not the log: this is what an operator watching the console sees.
            std::cout << kOverflowLine << std::endl;
            continue;
        }
        // One change per pass; when more are queued, the next wait returns kReady at once.
        std::optional<DirectoryChange> change = d_->reader.pop();
        if (!change)
            continue;
        // The change's action is dropped; the event carries only the folder, an empty second path
        // and kind 0.
        deliver(FileEvent(fileEventFolder(change->path), std::string(), 0));
    }

    {
        std::lock_guard<std::recursive_mutex> guard(d_->lock);
        // Cleared under d_->lock so the flag cannot change between addFolder's check and a
        // delivery.
        d_->running.store(false, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> guard(d_->stateLock);
        d_->loopActive = false;
        d_->loopThread = std::thread::id();
    }
    // Wakes stopAndWait callers waiting for loopActive to become false.
    d_->stateCv.notify_all();
    return kJobDone;
}

void FileEventMonitor::deliver(const FileEvent& event) {
    std::lock_guard<std::recursive_mutex> guard(d_->lock);
    // A new ref-counted copy is queued, and the batch is cleared after notify, so each batch holds
    // exactly one event.
    d_->pending.push_back(makeRef<FileEvent>(event));
    notify(d_->pending);
    d_->pending.clear();
}

std::string fileEventFolder(const std::string& path) {
    std::error_code ec;
    // An existing folder is returned unchanged; the error_code form keeps a missing path from
    // throwing.
    if (!path.empty() && std::filesystem::is_directory(path, ec))
        return path;
    std::string trimmed = path;
    // Example: "/a/b/" trims to "/a/b", the last slash is at 2, and the result is "/a"; "/x" gives
    // "/".
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.find_last_of('/');
    // The untrimmed path is returned here: "name/" stays "name/".
    if (slash == std::string::npos)
        return path;
    if (slash == 0)
        return "/";
    return trimmed.substr(0, slash);
}

}  // namespace CV
