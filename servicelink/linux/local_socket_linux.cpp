// The Linux half of the service socket client: AF_UNIX stream sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "servicelink/local_socket_brax_connection_policy.h"

namespace CV::detail {

eConnectOutcome connectLocalSocket(const std::filesystem::path& path, int& fd) {
    fd = -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof(addr.sun_path))
        return eConnectOutcome::failed;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // Non-blocking only for the connect: a full backlog then answers EAGAIN at once instead
    // of blocking, and the caller decides how long to wait.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return eConnectOutcome::failed;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        ::close(s);
        switch (err) {
            case ENOENT:
            case ECONNREFUSED:  // a socket file with nobody listening: not there yet
                return eConnectOutcome::missing;
            case EAGAIN:
                return eConnectOutcome::busy;
            default:
                return eConnectOutcome::failed;
        }
    }
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(s);
        return eConnectOutcome::failed;
    }
    fd = s;
    return eConnectOutcome::connected;
}

namespace {

// Waits until fd is ready for events or the deadline passes; true when ready (or in error,
// which the following call then reports).
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            timeout = static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
        }
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, timeout);
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return true;
    }
}

}  // namespace

long writeLocalSocket(int fd, const char* data, std::size_t size,
                      std::chrono::steady_clock::time_point deadline) {
    if (fd < 0)
        return -1;
    if (!waitReady(fd, POLLOUT, deadline))
        return kTimedOut;
    for (;;) {
        // MSG_NOSIGNAL: a service that went away is a failed write, not a SIGPIPE.
        // MSG_DONTWAIT: poll said there is room, but perhaps not for all of it; a partial
        // write is fine, the caller writes the rest.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, deadline))
                return kTimedOut;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

long readLocalSocket(int fd, char* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point deadline) {
    if (fd < 0)
        return -1;
    for (;;) {
        if (!waitReady(fd, POLLIN, deadline))
            return kTimedOut;
        const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

void closeLocalSocket(int fd) {
    ::close(fd);
}

}  // namespace CV::detail
