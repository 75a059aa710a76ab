/*
 * Keeps a bounded queue of directory changes between the platform's watcher thread, which pushes,
 * and one consumer thread, which waits and pops. The watcher server is created on the first
 * addFolder under serverLock_. stop moves the server out before terminating it, so the join
 * happens without that lock held. push, markOverflow and wake all notify the one condition
 * variable that wait sleeps on, so a queued change, the overflow flag or a wake each end a wait.
 */
#include "foundation/directory_change_reader.h"

#include <utility>

namespace CV {

DirectoryChangeReader::DirectoryChangeReader() = default;

DirectoryChangeReader::~DirectoryChangeReader() {
    // Members are destroyed in reverse order, so queue_ goes before server_; stopping here joins
    // the watcher thread while the queue it pushes into still exists.
    stop();
}

void DirectoryChangeReader::addFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(serverLock_);
    // Only the first call creates the server; later calls hand their folders to the same watcher
    // thread.
    if (!server_)
        server_ = makeDirectoryChangeServer(*this);
    server_->watch(folder);
}

void DirectoryChangeReader::stop() {
    std::unique_ptr<DirectoryChangeServer> server;
    {
        std::lock_guard<std::mutex> guard(serverLock_);
        // After the move, a second stop finds server_ empty and does nothing. Because the move
        // happens under the lock, only one caller terminates a given server.
        server = std::move(server_);
    }
    if (server)
        server->terminate();
}

DirectoryChangeReader::WaitResult DirectoryChangeReader::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(queueLock_);
    // The predicate shields against spurious wakeups, and the wait returns at the timeout either
    // way.
    queueCv_.wait_for(guard, timeout, [this] { return !queue_.empty() || overflow_ || woken_; });
    // One wait consumes a wake. A wake that arrives before any wait ends the next wait instead.
    woken_ = false;
    // A wake alone yields kTimeout, so the consumer simply rechecks its own stop conditions.
    return (!queue_.empty() || overflow_) ? WaitResult::kReady : WaitResult::kTimeout;
}

void DirectoryChangeReader::wake() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        woken_ = true;
    }
    queueCv_.notify_all();
}

bool DirectoryChangeReader::discardIfOverflowed() {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (!overflow_)
        return false;
    queue_.clear();
    overflow_ = false;
    return true;
}

std::optional<DirectoryChange> DirectoryChangeReader::pop() {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (queue_.empty())
        return std::nullopt;
    DirectoryChange change = std::move(queue_.front());
    queue_.pop_front();
    return change;
}

std::size_t DirectoryChangeReader::queued() const {
    std::lock_guard<std::mutex> guard(queueLock_);
    return queue_.size();
}

void DirectoryChangeReader::push(DirectoryChange change) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        // With kMaxQueued at 1000, the 1001st change not yet taken raises overflow_ and is lost.
        if (queue_.size() >= kMaxQueued) {
            // The newest change is dropped; the consumer discards the rest when it sees the
            // flag, so it does not work through a backlog that is known to be incomplete.
            overflow_ = true;
        } else {
            queue_.push_back(std::move(change));
        }
    }
    // Notify even when the change was dropped, so a waiting consumer sees the overflow flag.
    queueCv_.notify_all();
}

void DirectoryChangeReader::markOverflow() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        overflow_ = true;
    }
    queueCv_.notify_all();
}

// Examples: ("/a", "b") and ("/a/", "b") both give "/a/b", and ("", "b") gives "b".
std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

}  // namespace CV
