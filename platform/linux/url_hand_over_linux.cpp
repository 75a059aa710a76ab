/*
 * Carries hand-over records over a Unix stream socket. send() connects, retrying while the socket
 * is missing or refusing, then writes the encoded record and waits for a one-byte answer.
 * Listener::start binds and listens, and its thread accepts one peer at a time in Impl::run;
 * serve() checks the peer's uid, reads header and payload under one deadline, calls the handler
 * and answers. readFully and writeFully poll before each recv or send, so no transfer outlasts its
 * deadline. stop() wakes the thread through an eventfd, joins it, closes both descriptors and
 * removes the socket file only when its inode is still the one bound.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/url_hand_over.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace platform {
namespace {

// A single connection may not hold the listener longer than this.
constexpr std::chrono::milliseconds kPeerReadTimeout{2000};

// The memset leaves the byte after the copied path zero, so a path must be shorter than sun_path
// to stay NUL-terminated; an empty path is refused as well.
bool makeAddress(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.empty() || s.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

// A deadline already passed gives 0, so poll returns at once with no events and the caller fails
// instead of blocking.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads exactly n bytes before the deadline.
bool readFully(int fd, void* out, std::size_t n, Clock::time_point deadline) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        // Polling first keeps recv from blocking past the deadline; after EINTR the loop
        // recomputes the time left.
        int pr = ::poll(&pfd, 1, msLeft(deadline));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            return false;
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // A return of 0 means the peer closed before n bytes arrived, which fails the read like an
        // error does.
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeFully(int fd, const char* p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        int pr = ::poll(&pfd, 1, msLeft(deadline));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            return false;
        // With MSG_NOSIGNAL, a peer that has closed yields EPIPE here instead of a SIGPIPE that
        // would end the process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

fs::path UrlHandOver::socketPath() {
    return InstanceLock::folder() / "handover.sock";
}

UrlHandOver::SendResult UrlHandOver::send(const fs::path& socket, const HandOverRecord& record,
                                          std::chrono::milliseconds connectWindow,
                                          std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    if (!makeAddress(socket, addr))
        return SendResult::kNoRunningCopy;
    const auto connectDeadline = Clock::now() + connectWindow;
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return SendResult::kFailed;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            break;
        int err = errno;
        ::close(fd);
        fd = -1;
        if (err == EINTR)
            continue;
        // ENOENT (no socket file yet), ECONNREFUSED (file but no listener) and EAGAIN (backlog
        // full) are retried every 100 ms until connectDeadline; any other error, or the window
        // running out, counts as no running copy.
        if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) ||
            Clock::now() >= connectDeadline)
            return SendResult::kNoRunningCopy;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The timeout starts only once connected and covers both the write and the wait for the
    // answer.
    const auto deadline = Clock::now() + timeout;
    std::string wire = encode(record);
    char ack = 0;
    // The answer byte's value is never checked: any single byte counts as delivered, while a peer
    // that closes without one fails readFully.
    bool ok =
        writeFully(fd, wire.data(), wire.size(), deadline) && readFully(fd, &ack, 1, deadline);
    ::close(fd);
    return ok ? SendResult::kDelivered : SendResult::kFailed;
}

// State shared by the Listener and its thread; inode records the bound socket file so that stop()
// removes only that file.
struct UrlHandOver::Listener::Impl {
    fs::path path;
    ino_t inode = 0;
    int listenFd = -1;
    int wakeFd = -1;
    Handler handler;
    std::thread thread;
    // Set by the first stop(), which makes later calls return at once.
    bool stopped = false;

    void run() {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int pr = ::poll(fds, 2, -1);
            if (pr < 0 && errno == EINTR)
                continue;
            // Once the wake descriptor is readable the loop ends, even when a connection is
            // waiting on the listen socket too.
            if (pr < 0 || (fds[1].revents & POLLIN))
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            // Peers are served one after another on this thread, so a slow peer delays the next
            // for up to kPeerReadTimeout plus the handler's time; a failed accept just goes back
            // to polling.
            int peer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            serve(peer);
            ::close(peer);
        }
    }

    void serve(int peer) {
        // Only the same user's copies may hand over: another account's process never gets a
        // byte read from it.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
            return;
        const auto deadline = Clock::now() + kPeerReadTimeout;
        unsigned char head[kHeaderBytes];
        if (!readFully(peer, head, sizeof head, deadline))
            return;
        Header h = parseHeader(head);
        HandOverRecord record;
        record.kind = h.kind;
        // A header announcing more than kMaxPayloadBytes is neither read nor handed to the
        // handler, yet the peer is still answered below; a zero length calls the handler with an
        // empty payload.
        if (h.length <= kMaxPayloadBytes) {
            record.payload.resize(h.length);
            if (h.length > 0 && !readFully(peer, record.payload.data(), h.length, deadline))
                return;
            try {
                handler(record);
            } catch (...) {
                // A failing handler must not end the listener; the peer still gets its answer.
            }
        }
        // Records of no known form are swallowed; the sender is answered all the same.
        const char ack = 0;
        // The ack gets a fresh deadline because the handler may have used up the read deadline;
        // its result is ignored.
        writeFully(peer, &ack, 1, Clock::now() + kPeerReadTimeout);
    }
};

UrlHandOver::Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UrlHandOver::Listener::~Listener() {
    stop();
}

std::unique_ptr<UrlHandOver::Listener> UrlHandOver::Listener::start(const fs::path& socket,
                                                                    Handler handler,
                                                                    std::string* error) {
    // Formats errno when called, so each use must follow the failing call directly; it closes
    // whichever of the two descriptors are open.
    auto fail = [&](const char* what, int fd1, int fd2) -> std::unique_ptr<Listener> {
        if (error)
            *error = std::string(what) + ": " + std::strerror(errno);
        if (fd1 >= 0)
            ::close(fd1);
        if (fd2 >= 0)
            ::close(fd2);
        return nullptr;
    };
    sockaddr_un addr{};
    if (!makeAddress(socket, addr)) {
        // Set so that the message states a reason, since makeAddress leaves errno alone.
        errno = ENAMETOOLONG;
        return fail("socket path", -1, -1);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", -1, -1);
    // Only the holder of the instance lock starts a listener, so a file left here belongs to
    // an earlier copy that is gone.
    ::unlink(socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind", fd, -1);
    ::chmod(socket.c_str(), 0600);
    if (::listen(fd, 8) != 0)
        return fail("listen", fd, -1);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0)
        return fail("eventfd", fd, -1);

    auto impl = std::make_unique<Impl>();
    struct stat st {};
    // Taken after bind, so the inode is that of the file this listener created.
    if (::lstat(socket.c_str(), &st) == 0)
        impl->inode = st.st_ino;
    impl->path = socket;
    impl->listenFd = fd;
    impl->wakeFd = wake;
    impl->handler = std::move(handler);
    // The thread keeps a raw pointer; the Impl outlives it because the destructor calls stop(),
    // which joins the thread before impl_ is freed.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

void UrlHandOver::Listener::stop() {
    if (!impl_ || impl_->stopped)
        return;
    impl_->stopped = true;
    // An eventfd accepts only 8-byte writes; one write makes wakeFd readable and ends run().
    const std::uint64_t one = 1;
    ssize_t w = ::write(impl_->wakeFd, &one, sizeof one);
    (void)w;
    // Joining before closing ensures the thread never polls a closed or reused descriptor.
    if (impl_->thread.joinable())
        impl_->thread.join();
    ::close(impl_->listenFd);
    ::close(impl_->wakeFd);
    // Remove the socket file only while it is still ours.
    struct stat st {};
    // When another copy has since bound its own socket at this path, the inode differs and that
    // file is left in place.
    if (::lstat(impl_->path.c_str(), &st) == 0 && st.st_ino == impl_->inode)
        ::unlink(impl_->path.c_str());
}

}  // namespace platform
