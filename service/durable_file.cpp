#include "service/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace tolva::service {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failed(const fs::path& file, const char* what, int err) {
    throw std::runtime_error("cannot write " + file.string() + ": " + what + ": " +
                             std::strerror(err));
}

}  // namespace

bool syncPath(const fs::path& path) {
    // O_NOFOLLOW makes a symlink at path fail to open, so it yields false instead of flushing
    // whatever the link points to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool syncTree(const fs::path& root) {
    std::error_code ec;
    bool ok = true;
    // Folders last: a folder's entries are only durable once what they name is.
    std::vector<fs::path> folders;
    // Pre-order walk with symlink_status, so links are never followed or flushed and entries other
    // than folders and regular files are skipped; any iteration or status error stops the walk and
    // returns false.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec)
            break;
        if (fs::is_directory(status))
            folders.push_back(it->path());
        else if (fs::is_regular_file(status))
            ok = syncPath(it->path()) && ok;
    }
    if (ec)
        return false;
    // Reverse discovery order: a subfolder is found after its parent, so walking backwards flushes
    // deeper folders before the folders that name them.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f)
        ok = syncPath(*f) && ok;
    return syncPath(root) && ok;
}

void writeFileDurably(const fs::path& file, std::string_view data) {
    const fs::path temp = file.string() + ".tmp";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        failed(temp, "create", errno);
    std::size_t done = 0;
    // write may accept only part of the buffer, so the loop resumes at done; EINTR is retried, and
    // a zero-byte write is reported as EIO so the loop cannot spin forever.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            failed(temp, "write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        failed(temp, "fsync", err);
    }
    ::close(fd);
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        failed(file, "rename", err);
    }
    // A bare file name has no parent path, so the current folder is flushed instead; a failure to
    // flush it is not reported.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    syncPath(folder);
}

fs::path setAside(const fs::path& file, const std::string& reason) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = file.string() + "." + reason + "-" + stamp;
    // Tries the plain name first, then "-1" up to "-99"; when all 100 names are taken, or the
    // rename fails, the result is an empty path.
    for (int i = 0; i < 100; ++i) {
        const fs::path target = i == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(i));
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec)))
            continue;
        if (::rename(file.c_str(), target.c_str()) != 0)
            return {};
        syncPath(file.has_parent_path() ? file.parent_path() : fs::path("."));
        return target;
    }
    return {};
}

}  // namespace tolva::service
