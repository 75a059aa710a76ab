// The Linux half of the service socket client: AF_UNIX stream sockets.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

long writeLocalSocket(int fd, const char* data, std::size_t size) {
    if (fd < 0)
        return -1;
    for (;;) {
        // MSG_NOSIGNAL: a service that went away is a failed write, not a SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

long readLocalSocket(int fd, char* buffer, std::size_t size) {
    if (fd < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

void closeLocalSocket(int fd) {
    ::close(fd);
}

}  // namespace CV::detail
