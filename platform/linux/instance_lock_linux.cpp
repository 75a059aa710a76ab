#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace platform {

std::optional<std::string> currentUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
        !pw.pw_name || !*pw.pw_name)
        return std::nullopt;
    return std::string(pw.pw_name);
}

fs::path InstanceLock::folder() {
    fs::path dir = KnownFolders::runtimeDir() / "tolva";
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);  // an existing folder is kept as it is
    return dir;
}

InstanceLock::InstanceLock(const std::string& key) : path_(folder() / (key + ".lock")) {
    // O_CLOEXEC: a child program (the browser, a helper) must never inherit the lock, or it
    // would keep it after this copy ended.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            state_ = State::kAcquired;
            return;
        }
        if (errno == EINTR)
            continue;
        state_ = errno == EWOULDBLOCK ? State::kAlreadyHeld : State::kUnavailable;
        break;
    }
    ::close(fd_);
    fd_ = -1;
}

InstanceLock::~InstanceLock() {
    release();
}

void InstanceLock::release() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace platform
