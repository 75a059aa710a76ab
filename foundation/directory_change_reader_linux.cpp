// The Linux watcher of DirectoryChangeReader: one inotify instance, one watch per folder of
// each tree, added as folders appear. Its thread waits in poll() on the inotify descriptor
// and on an eventfd that carries commands (watch a folder, terminate).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/directory_change_reader.h"
#include "foundation/logger.h"

namespace CV {
namespace {

// Entry names (files and folders), last writes and creations: the changes the monitor is
// told about. IN_ONLYDIR because only folders are watched.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
constexpr std::size_t kReadBufferSize = 16384;

class InotifyChangeServer final : public DirectoryChangeServer {
  public:
    explicit InotifyChangeServer(DirectoryChangeReader& reader) : reader_(reader) {
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inotify_ < 0 || wakeFd_ < 0) {
            LogLine(Logger::instance().getComponent("FileEventMon"), kLogError)
                << "cannot watch folders: " << std::strerror(errno);
        }
        thread_ = std::thread([this] { run(); });
    }

    ~InotifyChangeServer() override { terminate(); }

    void watch(const std::string& folder) override {
        {
            std::lock_guard<std::mutex> guard(commandLock_);
            pending_.push_back(folder);
        }
        signal();
    }

    void terminate() override {
        {
            std::lock_guard<std::mutex> guard(commandLock_);
            if (terminated_)
                return;
            terminated_ = true;
            terminate_ = true;
        }
        signal();
        if (thread_.joinable())
            thread_.join();
        if (inotify_ >= 0)
            ::close(inotify_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        inotify_ = wakeFd_ = -1;
    }

  private:
    void signal() {
        if (wakeFd_ < 0)
            return;
        const std::uint64_t one = 1;
        // A full counter still wakes the thread, so a failed write loses nothing.
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    // Watcher thread body.
    void run() {
        if (inotify_ < 0 || wakeFd_ < 0) {
            waitForTerminate();
            return;
        }
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
                std::vector<std::string> folders;
                {
                    std::lock_guard<std::mutex> guard(commandLock_);
                    if (terminate_)
                        return;
                    folders.swap(pending_);
                }
                for (const auto& folder : folders)
                    addTree(folder, ReportContents::kNo);
            }
            if (fds[0].revents & POLLIN)
                readEvents();
        }
    }

    // Without an inotify descriptor nothing can be watched; the thread only waits to end.
    void waitForTerminate() {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(commandLock_);
                if (terminate_)
                    return;
                pending_.clear();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    enum class ReportContents { kNo, kYes };

    // Watches the folder and every folder below it (symbolic links are not followed below
    // the top). With kYes every entry found is reported as added: entries of a folder that
    // was created (or moved in) after the watch began were never seen by a watch.
    void addTree(const std::string& top, ReportContents report) {
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            std::string folder = std::move(stack.back());
            stack.pop_back();
            const int wd = inotify_add_watch(inotify_, folder.c_str(), kWatchMask);
            if (wd < 0)
                continue;  // a folder that cannot be watched is dropped without a message
            folders_[wd] = folder;
            std::error_code ec;
            std::filesystem::directory_iterator it(folder, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const std::string path = joinPath(folder, it->path().filename().string());
                if (report == ReportContents::kYes)
                    reader_.push({kChangeAdded, path});
                std::error_code sec;
                if (it->symlink_status(sec).type() == std::filesystem::file_type::directory)
                    stack.push_back(path);
            }
        }
    }

    // Drops the watches of a folder that left the tree (and of the folders below it).
    void forgetTree(const std::string& top) {
        const std::string prefix = top + "/";
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->second == top || it->second.compare(0, prefix.size(), prefix) == 0) {
                inotify_rm_watch(inotify_, it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void readEvents() {
        alignas(inotify_event) char buffer[kReadBufferSize];
        for (;;) {
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n <= 0)
                return;  // EAGAIN: drained
            std::size_t offset = 0;
            while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                const std::size_t next = offset + sizeof(inotify_event) + event.len;
                if (next > static_cast<std::size_t>(n))
                    break;
                std::string name;
                if (event.len > 0) {
                    const char* p = buffer + offset + sizeof(inotify_event);
                    name.assign(p, strnlen(p, event.len));
                }
                handle(event, name);
                offset = next;
            }
        }
    }

    void handle(const inotify_event& event, const std::string& name) {
        if (event.mask & IN_Q_OVERFLOW) {
            reader_.markOverflow();
            return;
        }
        if (event.mask & IN_IGNORED) {
            folders_.erase(event.wd);
            return;
        }
        auto found = folders_.find(event.wd);
        if (found == folders_.end() || name.empty())
            return;  // events about a watched folder itself are reported by its parent
        const std::string path = joinPath(found->second, name);
        std::uint32_t action = kChangeModified;
        if (event.mask & IN_CREATE)
            action = kChangeAdded;
        else if (event.mask & IN_DELETE)
            action = kChangeRemoved;
        else if (event.mask & IN_MOVED_FROM)
            action = kChangeRenamedOldName;
        else if (event.mask & IN_MOVED_TO)
            action = kChangeRenamedNewName;
        reader_.push({action, path});
        if (event.mask & IN_ISDIR) {
            if (event.mask & (IN_CREATE | IN_MOVED_TO))
                addTree(path, ReportContents::kYes);
            else if (event.mask & IN_MOVED_FROM)
                forgetTree(path);
        }
    }

    DirectoryChangeReader& reader_;
    int inotify_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex commandLock_;  // guards pending_, terminate_, terminated_
    std::vector<std::string> pending_;
    bool terminate_ = false;
    bool terminated_ = false;
    std::unordered_map<int, std::string> folders_;  // watch → folder; watcher thread only
};

}  // namespace

std::unique_ptr<DirectoryChangeServer> makeDirectoryChangeServer(DirectoryChangeReader& reader) {
    return std::make_unique<InotifyChangeServer>(reader);
}

}  // namespace CV
