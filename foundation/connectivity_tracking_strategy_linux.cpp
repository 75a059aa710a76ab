// The Linux connectivity strategy on netlink route sockets: one socket subscribed to link and
// route changes (watched by the strategy's thread), and a short-lived socket per question
// that dumps the routing table.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/connectivity_tracking_strategy.h"
#include "foundation/logger.h"

namespace CV {
namespace {

constexpr std::size_t kReceiveBufferSize = 32768;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Receives one datagram and keeps it only when the kernel sent it: other processes may not
// speak for the routing table.
ssize_t receiveFromKernel(int fd, std::uint8_t* buffer, std::size_t size, int flags) {
    sockaddr_nl from{};
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n < 0)
        return n;
    if (msg.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
        return 0;
    if (msg.msg_flags & MSG_TRUNC) {
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

}  // namespace

RouteDumpScan scanRouteDump(const std::uint8_t* data, std::size_t size) {
    RouteDumpScan scan;
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) {
            scan.error = true;
            return scan;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            scan.done = true;
            return scan;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            scan.error = true;
            return scan;
        }
        if (header.nlmsg_type == RTM_NEWROUTE && header.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
            rtmsg route;
            std::memcpy(&route, data + offset + NLMSG_HDRLEN, sizeof route);
            std::uint32_t table = route.rtm_table;
            // Tables above 255 are named only in the RTA_TABLE attribute.
            std::size_t at = offset + NLMSG_LENGTH(sizeof(rtmsg));
            const std::size_t end = offset + header.nlmsg_len;
            while (at + sizeof(rtattr) <= end) {
                rtattr attr;
                std::memcpy(&attr, data + at, sizeof attr);
                if (attr.rta_len < sizeof(rtattr) || attr.rta_len > end - at)
                    break;
                if (attr.rta_type == RTA_TABLE && attr.rta_len >= RTA_LENGTH(sizeof(std::uint32_t)))
                    std::memcpy(&table, data + at + RTA_LENGTH(0), sizeof table);
                at += RTA_ALIGN(attr.rta_len);
            }
            if (route.rtm_dst_len == 0 && route.rtm_type == RTN_UNICAST && table == RT_TABLE_MAIN)
                scan.defaultRoute = true;
        }
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step > size - offset)
            break;
        offset += step;
    }
    return scan;
}

std::optional<bool> ConnectivityTrackingStrategyLinux::hasDefaultRoute() {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0)
        return std::nullopt;
    // A receive time-out keeps a lost answer from blocking the watcher for ever.
    timeval timeout{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;

    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    bool found = false;
    for (;;) {
        const ssize_t n = receiveFromKernel(fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            continue;  // not from the kernel
        const RouteDumpScan scan = scanRouteDump(buffer.data(), static_cast<std::size_t>(n));
        if (scan.error)
            return std::nullopt;
        found = found || scan.defaultRoute;
        if (scan.done)
            return found;
    }
}

// The thread that listens for link and route changes and asks the question again.
class ConnectivityTrackingStrategyLinux::Watcher : public std::enable_shared_from_this<Watcher> {
  public:
    explicit Watcher(ConnectivityTrackingStrategyLinux& owner) : owner_(owner) {}
    ~Watcher() { stop(); }

    // Subscribes first, then asks once, so no change between the two goes unnoticed.
    void start() {
        events_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (events_.get() >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
            if (::bind(events_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
                events_.reset();
        }
        if (events_.get() < 0 || wake_.get() < 0) {
            LogLine(Logger::instance().getComponent("Connectivity"), kLogError)
                << "cannot listen for network changes: " << std::strerror(errno);
        }
        check();
        if (events_.get() >= 0 && wake_.get() >= 0)
            // The thread shares the watcher, so a stop from a report on this very thread can let
            // it finish on its own after the strategy dropped its handle.
            thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    void stop() {
        if (!thread_.joinable())
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // stopped from a report on the watcher thread: it ends by itself
        else
            thread_.join();
    }

  private:
    void check() {
        const std::optional<bool> connected = hasDefaultRoute();
        if (connected)
            owner_.report(*connected ? kStatusAvailable : kStatusNotAvailable);
    }

    void run() {
        std::vector<std::uint8_t> buffer(kReceiveBufferSize);
        for (;;) {
            pollfd fds[2] = {{events_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            bool changed = false;
            for (;;) {
                const ssize_t n =
                    receiveFromKernel(events_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0) {
                    // Lost announcements (a full socket buffer) mean something changed.
                    if (errno == ENOBUFS)
                        changed = true;
                    if (errno == EINTR || errno == ENOBUFS)
                        continue;
                    break;  // EAGAIN: drained
                }
                if (n > 0)
                    changed = true;
            }
            if (changed)
                check();
        }
    }

    ConnectivityTrackingStrategyLinux& owner_;
    Fd events_;
    Fd wake_;
    std::thread thread_;
};

ConnectivityTrackingStrategyLinux::ConnectivityTrackingStrategyLinux() = default;

ConnectivityTrackingStrategyLinux::~ConnectivityTrackingStrategyLinux() {
    stop();
}

void ConnectivityTrackingStrategyLinux::start() {
    if (watcher_)
        return;
    watcher_ = std::make_shared<Watcher>(*this);
    watcher_->start();
}

void ConnectivityTrackingStrategyLinux::stop() {
    if (watcher_)
        watcher_->stop();
    watcher_.reset();
}

}  // namespace CV
