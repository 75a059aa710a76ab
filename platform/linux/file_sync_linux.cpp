/*
 * Two steps for saving a file that survives a crash: writeFileDurably writes all bytes and fsyncs
 * them, and replaceFile renames a file over its target and then fsyncs the target's folder so the
 * rename itself reaches the disk.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/file_sync.h"

namespace platform {

bool writeFileDurably(const std::string& path, std::string_view content) {
    // O_TRUNC empties an existing file; the 0600 mode applies only when the file is created here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        // A write cut short by a signal is retried, while a zero-byte write counts as failure so
        // the loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    // close runs even after a failed fsync so the descriptor is not leaked; either failure gives
    // false.
    return ::close(fd) == 0 && ok;
}

bool replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    std::string dir = std::filesystem::path(to).parent_path().string();
    // A bare name such as "a.json" has no parent, so its folder is the working directory.
    if (dir.empty())
        dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is ignored, because the rename has already
    // succeeded.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

}  // namespace platform
