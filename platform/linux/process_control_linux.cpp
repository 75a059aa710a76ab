/*
 * Finds and stops other processes. socketPeerProcess connects to a Unix socket and asks the kernel
 * for the pid of the process on the other end, processExecutable reads a pid's binary from /proc,
 * and stopProcess sends SIGTERM and then waits until the process is gone or only a zombie.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process_control.h"

namespace platform {

std::optional<int> socketPeerProcess(const std::filesystem::path& socketPath) {
    const std::string path = socketPath.string();
    sockaddr_un addr{};
    // The path plus its terminating NUL must fit in sun_path, so a path of exactly
    // sizeof(sun_path) bytes is rejected.
    if (path.size() >= sizeof(addr.sun_path))
        return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<int> pid;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        // SO_PEERCRED gives the credentials of the process that set up the listening socket; a pid
        // of 0 is treated as unknown.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
            pid = cred.pid;
    }
    ::close(fd);
    return pid;
}

std::filesystem::path processExecutable(int pid) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

bool stopProcess(int pid, std::chrono::milliseconds timeout) {
    if (pid <= 0)
        return false;
    if (::kill(pid, SIGTERM) != 0)
        return errno == ESRCH;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // A child of ours would linger as a zombie: reap it if it is one.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::string stat;
        {
            // A missing stat file means the process ended between the two checks.
            FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            if (!f)
                return true;
            char buf[256] = {};
            const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
            std::fclose(f);
            stat.assign(buf, n);
        }
        // The state letter follows ") " after the command name, which may itself hold ')' or
        // spaces, so the last ')' is used, e.g. "123 (a) b) Z ..." gives 'Z'.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // false means it was still running at the deadline; no SIGKILL is sent.
    return false;
}

}  // namespace platform
