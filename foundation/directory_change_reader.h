// DirectoryChangeReader: watches folder trees and queues the changes seen in them for one
// consumer (CV::FileEventMonitor's loop). The queue is bounded: when kMaxQueued changes wait
// untaken, newer ones are dropped and the overflow flag is raised.
//
// The watching itself is the platform's (DirectoryChangeServer, one watcher thread of its
// own, started by the first addFolder); this part owns the queue.
//
// Ownership: owned by the monitor's private part; stop() (or the destructor) ends and joins
// the watcher thread. Threads: addFolder, stop and wake from any thread; the watcher thread
// pushes; one consumer thread waits and pops. The queue lock guards the queue, the overflow
// flag and the wake flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace CV {

// What happened to an entry, numbered as the change records of the original platform.
enum eDirectoryChangeAction : std::uint32_t {
    kChangeAdded = 1,
    kChangeRemoved = 2,
    kChangeModified = 3,
    kChangeRenamedOldName = 4,
    kChangeRenamedNewName = 5,
};

struct DirectoryChange {
    std::uint32_t action = 0;
    std::string path;  // full path of the entry that changed
};

class DirectoryChangeReader;

// The platform part: watches folders on its own thread and pushes changes to the reader.
class DirectoryChangeServer {
  public:
    virtual ~DirectoryChangeServer() = default;
    // Asks the watcher thread to watch the folder and every folder below it, including
    // folders created later. A folder that cannot be watched is dropped silently.
    virtual void watch(const std::string& folder) = 0;
    // Ends the watches and joins the watcher thread. Idempotent.
    virtual void terminate() = 0;
};

// Creates the platform's server (defined in the platform's file, one per platform).
std::unique_ptr<DirectoryChangeServer> makeDirectoryChangeServer(DirectoryChangeReader& reader);

class DirectoryChangeReader {
  public:
    static constexpr std::size_t kMaxQueued = 1000;

    enum class WaitResult { kReady, kTimeout };

    DirectoryChangeReader();
    ~DirectoryChangeReader();
    DirectoryChangeReader(const DirectoryChangeReader&) = delete;
    DirectoryChangeReader& operator=(const DirectoryChangeReader&) = delete;

    // Starts the watcher thread when there is none, then watches the folder tree.
    void addFolder(const std::string& folder);
    // Ends every watch and the watcher thread; queued changes stay.
    void stop();

    // Waits until a change is queued, the overflow flag is raised or wake() is called, at
    // most `timeout`. kReady when a change or the overflow is there.
    WaitResult wait(std::chrono::milliseconds timeout);
    // Ends the current (or next) wait early without a change.
    void wake();
    // When the overflow flag is raised: empties the queue, clears the flag and returns true.
    bool discardIfOverflowed();
    // The oldest change, if any.
    std::optional<DirectoryChange> pop();
    std::size_t queued() const;

    // Called by the platform part on its watcher thread.
    void push(DirectoryChange change);
    // The platform lost changes on its own (its queue overflowed).
    void markOverflow();

  private:
    std::mutex serverLock_;  // guards server_ (creation and stop)
    std::unique_ptr<DirectoryChangeServer> server_;

    mutable std::mutex queueLock_;  // guards queue_, overflow_, woken_
    std::condition_variable queueCv_;
    std::deque<DirectoryChange> queue_;
    bool overflow_ = false;
    bool woken_ = false;
};

// Joins a folder and an entry name without doubling the separator.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace CV
