// The per-user single-instance lock: the first copy of the program run by a user takes it and
// holds it for its whole life; a later copy finds it taken and becomes a second copy.
// On Linux it is an exclusive flock on <runtime dir>/tolva/<key>.lock. The kernel drops the
// lock when the holder ends, however it ends, so a crashed copy never blocks the next one.
// The owner (start-up code on the main thread) keeps the object alive while it runs; the
// object is not shared between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The name of the account that runs this process (from the password database), or nothing
// when it cannot be read.
std::optional<std::string> currentUserName();

class InstanceLock {
  public:
    enum class State {
        kAcquired,     // this process holds the lock: it is the first copy
        kAlreadyHeld,  // another process holds it
        kUnavailable,  // the lock file could not be made; nothing is held
    };

    // Tries to take the lock named by the key without waiting.
    explicit InstanceLock(const std::string& key);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    const std::filesystem::path& path() const { return path_; }
    // Lets the lock go (closing its handle); called last by the first copy.
    void release();

    // The folder that holds per-user lock and socket files: <runtime dir>/tolva, made 0700.
    static std::filesystem::path folder();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    State state_ = State::kUnavailable;
};

}  // namespace platform
