// CV::FileEvent: one piece of file-system activity as the file event monitor reports it:
// the folder in which something happened. Events travel as RefPtr<FileEvent>, in batches
// (FileEventBatch) handed to the monitor's observers.
//
// Threads: the lock guards the fields, so an event may be read from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "foundation/ref_ptr.h"

namespace CV {

class FileEvent {
  public:
    FileEvent() = default;
    FileEvent(std::string path, std::string secondPath, std::uint32_t kind)
        : path_(std::move(path)), secondPath_(std::move(secondPath)), kind_(kind) {}
    FileEvent(const FileEvent& other) {
        std::lock_guard<std::recursive_mutex> guard(other.lock_);
        path_ = other.path_;
        secondPath_ = other.secondPath_;
        kind_ = other.kind_;
    }
    FileEvent& operator=(const FileEvent&) = delete;

    // UTF-8 path of the folder in which the activity happened.
    std::string path() const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return path_;
    }
    // Empty and 0 as the monitor fills them.
    std::string secondPath() const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return secondPath_;
    }
    std::uint32_t kind() const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return kind_;
    }

  private:
    mutable std::recursive_mutex lock_;  // guards the fields below
    std::string path_;
    std::string secondPath_;
    std::uint32_t kind_ = 0;
};

using FileEventBatch = std::list<RefPtr<FileEvent>>;

}  // namespace CV
