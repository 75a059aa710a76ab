// The callback channel on AF_UNIX stream sockets.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/callback_channel.h"
#include "servicelink/service_frame.h"

namespace tolva::service {

namespace {

// Polls one descriptor for the given events and restarts the poll when a signal interrupts it.
// Each restart waits the full timeout again.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;
        // A hang-up or error also counts as ready, so the caller's following send or recv reports
        // the failure instead of waiting out the timeout.
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

bool writeAll(int fd, const char* data, std::size_t size, std::chrono::milliseconds timeout) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer an error result rather than SIGPIPE. MSG_DONTWAIT turns
        // a full buffer into a poll wait that has a timeout.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, timeout))
                return false;
            continue;
        }
        // A zero result or any other error ends the write as a failure.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readExactly(int fd, char* out, std::size_t size, std::chrono::milliseconds timeout) {
    while (size > 0) {
        if (!waitFor(fd, POLLIN, timeout))
            return false;
        const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // A zero result means the peer closed before all the requested bytes arrived.
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

CallbackChannel::CallbackChannel(std::filesystem::path socketPath) : path_(std::move(socketPath)) {}

CallbackChannel::~CallbackChannel() {
    close();
}

void CallbackChannel::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::string CallbackChannel::frame(std::string_view body) {
    CV::ServiceFrame f;
    f.payloadKind = CV::kPayloadKindJson;
    f.payloadLength = body.size();
    const auto preamble = f.encodePreamble();
    std::string bytes(preamble.data(), preamble.size());
    bytes += body;
    return bytes;
}

bool CallbackChannel::connect(std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path_.string();
    // The path and its terminating NUL must fit in sun_path; otherwise the call fails before any
    // socket is made.
    if (p.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        return true;
    // The socket is non-blocking, so a pending connect is settled by waiting for writability and
    // then reading SO_ERROR.
    if (errno == EINPROGRESS || errno == EAGAIN) {
        int error = 0;
        socklen_t len = sizeof(error);
        if (waitFor(fd_, POLLOUT, timeout) &&
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
            return true;
        }
    }
    close();
    return false;
}

bool CallbackChannel::send(std::string_view message, std::chrono::milliseconds timeout) {
    // Connects lazily, and every failure below closes the socket so that the next send reconnects.
    if (fd_ < 0 && !connect(timeout))
        return false;
    char header[CV::kFramePreambleSize];
    if (!writeAll(fd_, message.data(), message.size(), timeout) ||
        !readExactly(fd_, header, sizeof(header), timeout)) {
        close();
        return false;
    }
    // Only the reply's preamble is examined; its payload is drained and discarded in chunks. For
    // example, a length of 10000 is read as 4096, 4096 and 1808.
    std::uint64_t left = CV::ServiceFrame::decodePreamble(header).payloadLength;
    char sink[4096];
    while (left > 0) {
        const std::size_t n = left < sizeof(sink) ? static_cast<std::size_t>(left) : sizeof(sink);
        if (!readExactly(fd_, sink, n, timeout)) {
            close();
            return false;
        }
        left -= n;
    }
    return true;
}

}  // namespace tolva::service
