/*
 * Starts helper programs with posix_spawn, putting pkexec first when administrator rights are
 * asked for and the effective uid is not 0. checkProgram vets the program beforehand so that its
 * error is not masked by pkexec. The file also waits for started processes, asks the kernel which
 * user holds the other end of a local socket, and checks path ownership with lstat and stat.
 */
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/current_process.h"
#include "platform/elevation.h"
#include "platform/process.h"

// The child inherits this process's environment.
extern char** environ;

namespace platform {
namespace {

constexpr const char* kElevationTool = "pkexec";

// The reason a program cannot be started, checked before pkexec hides it: 0 when it looks
// startable (an ELF image or a script with "#!").
int checkProgram(const std::string& path) {
    struct stat st {};
    // A relative or missing path gives ENOENT; a non-regular file or one without execute
    // permission gives EACCES.
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0)
        return ENOENT;
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return EACCES;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return EACCES;
    std::array<unsigned char, 4> magic{};
    const std::size_t n = std::fread(magic.data(), 1, magic.size(), f);
    std::fclose(f);
    const bool elf =
        n == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
    const bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
    // A file beginning "#!" passes as a script, while a two-byte file "ab" gives ENOEXEC; ELF
    // needs all four magic bytes.
    return elf || script ? 0 : ENOEXEC;
}

}  // namespace

std::vector<std::string> launchCommand(const std::vector<std::string>& argv, Privilege privilege) {
    std::vector<std::string> command;
    if (privilege == Privilege::kAdministrator && !isPrivileged())
        command.emplace_back(kElevationTool);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

ElevatedLaunch runProgram(const std::vector<std::string>& argv, Privilege privilege) {
    ElevatedLaunch launch;
    if (argv.empty()) {
        launch.error = ENOENT;
        return launch;
    }
    if (const int reason = checkProgram(argv.front())) {
        launch.error = reason;
        return launch;
    }
    std::vector<std::string> command = launchCommand(argv, privilege);
    // pkexec is needed only when launchCommand put it first; if it is absent from the system, the
    // launch fails with EPERM.
    if (command.front() == kElevationTool && !programExists(kElevationTool)) {
        launch.error = EPERM;
        return launch;
    }
    std::vector<char*> raw;
    raw.reserve(command.size() + 1);
    // raw points into command's strings, so command must outlive the spawn; the trailing null ends
    // the argv.
    for (auto& a : command)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    // pkexec has no slash and is looked up on PATH; absolute program paths are spawned as given.
    const int rc = command.front().find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ)
                       : ::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
    if (rc != 0) {
        // posix_spawn returns the error number itself rather than setting errno.
        launch.error = rc;
        return launch;
    }
    launch.pid = pid;
    return launch;
}

ElevatedLaunch runElevated(const std::vector<std::string>& argv) {
    return runProgram(argv, Privilege::kAdministrator);
}

std::optional<int> waitForExit(int pid) {
    if (pid <= 0)
        return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid || !WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

std::optional<std::uint32_t> socketPeerUser(const std::filesystem::path& socketPath) {
    const std::string path = socketPath.string();
    sockaddr_un addr{};
    // sun_path must hold the path plus its terminating NUL.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a service whose queue of waiting connections is full must not hold the
    // caller up; it then counts as not answering.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::uint32_t> uid;
    // A connect that does not succeed at once, including on a full queue, leaves uid empty.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        // SO_PEERCRED reports the peer's credentials; only a positive pid counts as an answer.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
            uid = cred.uid;
    }
    ::close(fd);
    return uid;
}

bool isOwnedByCurrentUser(const std::filesystem::path& path) {
    const uid_t me = ::geteuid();
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || st.st_uid != me)
        return false;
    if (!S_ISLNK(st.st_mode))
        return true;
    // A link of ours may still lead into someone else's folder: that folder decides.
    struct stat target {};
    // stat follows the link, so a dangling link, or one into another user's file, gives false.
    return ::stat(path.c_str(), &target) == 0 && target.st_uid == me;
}

}  // namespace platform
