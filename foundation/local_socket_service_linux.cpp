// The socket machinery of LocalSocketService on Linux: a Boost.Asio local stream acceptor
// and connections on one service thread, the socket file's permissions and the peer check
// through SO_PEERCRED.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/asio.h"
#include "foundation/local_socket_service.h"

namespace CV {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
namespace fs = std::filesystem;

constexpr const char* kCreateFailed = "FATAL: CreateNamedPipe failed with ";
constexpr const char* kAcceptFailed = "connecting-state GetOverlappedResult() failed with error ";
constexpr const char* kCloseFailed = "DisconnectNamedPipe failed with ";
constexpr const char* kInvalidState = "Invalid pipe state: ";
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

std::string errnoText(int err) {
    return std::strerror(err);
}

// Makes the socket's folder (0700 for every folder created here, and for the socket's own
// folder when it belongs to us) and clears a stale socket file left by an earlier run.
// Returns an error text, empty on success.
std::string prepareSocketPath(const fs::path& socketPath) {
    const fs::path folder = socketPath.parent_path();
    std::error_code ec;
    // Create missing folders one by one so each new one gets mode 0700 from the start.
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return errnoText(errno);
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return errnoText(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a folder: " + folder.string();
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700)
        ::chmod(folder.c_str(), 0700);

    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return "a file that is not a socket exists at the path";
        // A socket nobody listens on is left over from an earlier run; a live one belongs to
        // another server and must not be taken over.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return errnoText(errno);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int err = errno;
        ::close(probe);
        if (rc == 0)
            return "another server listens on the socket";
        if (err != ECONNREFUSED)
            return errnoText(err);
        if (::unlink(socketPath.c_str()) != 0)
            return errnoText(errno);
    }
    return {};
}

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::nullopt;
    return PeerCredentials{static_cast<std::int32_t>(cred.pid),
                           static_cast<std::uint32_t>(cred.uid)};
}

}  // namespace

std::uint32_t LocalSocketService::processUid() {
    return static_cast<std::uint32_t>(::geteuid());
}

// ---------------------------------------------------------------- Core and connections

class LocalSocketConnection;

struct LocalSocketService::Core {
    explicit Core(LocalSocketService* owner)
        : service(owner),
          path(owner->path()),
          maxConnections(owner->options().maxConnections),
          idleTimeout(owner->options().idleTimeout),
          maxBodyLength(owner->options().maxBodyLength),
          log(owner->log()),
          guard(asio::make_work_guard(io)),
          retryTimer(io) {}

    void run(std::promise<void>& ready);
    void createSocket();
    void acceptMore();
    void onAccepted(Protocol::socket socket);
    void closeAll();
    std::uint16_t freeIndex() const;

    LocalSocketService* service;  // used by handlers only; they never run after stop()
    const std::string path;
    const std::size_t maxConnections;
    const std::chrono::milliseconds idleTimeout;
    const std::uint64_t maxBodyLength;
    LoggingComponent* const log;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::steady_timer retryTimer;
    std::optional<Protocol::acceptor> acceptor;    // service thread only
    std::set<RefPtr<LocalSocketConnection>> live;  // service thread only
    std::atomic<std::size_t> liveCount{0};
    std::atomic<bool> listening{false};
    bool accepting = false;
    bool closing = false;
    bool selfStopped = false;  // stop() ran on the service thread
    struct stat socketFile {};
    std::thread thread;
};

class LocalSocketConnection : public LocalSocketInstance {
  public:
    LocalSocketConnection(LocalSocketService::Core* core, std::uint16_t index,
                          Protocol::socket socket)
        : LocalSocketInstance(index),
          core_(core),
          socket_(std::move(socket)),
          idle_(core->io),
          readBuffer_(std::make_unique<char[]>(kIoChunk)) {
        assembler_.setMaxBodyLength(core->maxBodyLength);
    }

    void begin() {
        setState(eInstanceState::kReadingHeader);
        process();
    }

    // Closes the socket and leaves the live set (service thread). Replies queued later are
    // refused by queueReply.
    void close(bool fromShutdown = false) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_)
                return;
            closed_ = true;
            state_ = eInstanceState::kConnecting;
        }
        boost::system::error_code ec;
        idle_.cancel();
        socket_.shutdown(Protocol::socket::shutdown_both, ec);
        socket_.close(ec);
        if (ec)
            LogLine(core_->log, kLogError) << kCloseFailed << ec.message();
        if (fromShutdown)
            return;
        auto self = std::static_pointer_cast<LocalSocketConnection>(shared_from_this());
        core_->live.erase(self);
        core_->liveCount = core_->live.size();
        core_->acceptMore();
    }

    void abandon() override {
        try {
            asio::post(core_->io, [self = self()] { self->close(); });
        } catch (...) {
            // Out of memory: the idle time-out still closes the connection once it is
            // writing or reading again; nothing better can be done from here.
        }
    }

  private:
    RefPtr<LocalSocketConnection> self() {
        return std::static_pointer_cast<LocalSocketConnection>(shared_from_this());
    }

    // Takes every complete message already received, then reads on unless a request waits
    // for its reply (one request at a time per connection).
    void process() {
        while (true) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (closed_ || state_ == eInstanceState::kWaiting ||
                    state_ == eInstanceState::kWriting)
                    return;
            }
            PipeMessageAssembler::Message message;
            const std::uint64_t droppedBefore = assembler_.droppedBytes();
            bool complete = assembler_.next(message);
            if (assembler_.droppedBytes() != droppedBefore)
                LogLine(core_->log, kLogDebug)
                    << "Dropped " << assembler_.droppedBytes() - droppedBefore
                    << " bytes that start no valid message header";
            if (!complete && assembler_.tooLong()) {
                // The body is never read: answer, then close instead of reading on.
                LogLine(core_->log, kLogWarning)
                    << "Connection " << index() << " announced a body of "
                    << assembler_.header().bodyLength << " bytes (at most " << core_->maxBodyLength
                    << "): refused";
                closeAfterReply_ = true;
                core_->service->refuseMessage(self(), assembler_.header(), 400,
                                              "message body too long (at most " +
                                                  std::to_string(core_->maxBodyLength) + " bytes)");
                return;
            }
            if (!complete) {
                setState(assembler_.readingBody() ? eInstanceState::kReadingBody
                                                  : eInstanceState::kReadingHeader);
                startRead();
                return;
            }
            setState(eInstanceState::kReadingHeader);
            core_->service->handleMessage(self(), std::move(message));
        }
    }

    // (Re)starts the idle clock: called whenever a read or a write begins, so only a peer
    // that moves no byte for the whole time-out is closed.
    void armIdle() {
        if (core_->idleTimeout.count() <= 0)
            return;
        idle_.expires_after(core_->idleTimeout);
        idle_.async_wait([self = self()](const boost::system::error_code& ec) {
            if (!ec)
                self->onIdle();
        });
    }

    void onIdle() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The listener's time is not the peer's: a request being answered is not idle.
            if (closed_ || state_ == eInstanceState::kWaiting)
                return;
        }
        LogLine(core_->log, kLogInfo) << "Connection " << index() << " idle for "
                                      << core_->idleTimeout.count() << " ms: closed";
        close();
    }

    void startRead() {
        armIdle();
        socket_.async_read_some(asio::buffer(readBuffer_.get(), kIoChunk),
                                [self = self()](const boost::system::error_code& ec,
                                                std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
            if (ec != asio::error::operation_aborted) {
                if (ec != asio::error::eof)
                    LogLine(core_->log, kLogError)
                        << "Read on connection " << index() << " failed: " << ec.message();
                else if (assembler_.buffered() > 0 || assembler_.readingBody())
                    LogLine(core_->log, kLogInfo)
                        << "Client of connection " << index() << " left in the middle of a message";
                close();
            }
            return;
        }
        assembler_.append(readBuffer_.get(), n);
        process();
    }

    void wakeForWrite() override {
        asio::post(core_->io, [self = self()] { self->writeNext(); });
    }

    // Writes the queued reply in chunks; when it is out, goes back to reading.
    void writeNext() {
        const std::uint8_t* chunk = nullptr;
        std::size_t size = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_)
                return;
            if (state_ != eInstanceState::kWriting) {
                LogLine(core_->log, kLogError) << kInvalidState << static_cast<int>(state_);
                return;
            }
            if (writeLeft_ > 0) {
                chunk = writeBuffer_.get() + writeOffset_;
                size = std::min(writeLeft_, kIoChunk);
            } else {
                state_ = eInstanceState::kReadingHeader;
            }
        }
        if (!chunk) {
            if (closeAfterReply_)
                close();
            else
                process();
            return;
        }
        armIdle();
        asio::async_write(socket_, asio::buffer(chunk, size),
                          [self = self(), size](const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                  if (ec != asio::error::operation_aborted)
                                      self->close();
                                  return;
                              }
                              {
                                  std::lock_guard<std::mutex> guard(self->lock_);
                                  self->writeOffset_ += size;
                                  self->writeLeft_ -= size;
                              }
                              self->writeNext();
                          });
    }

    LocalSocketService::Core* core_;  // outlives every handler of this connection
    Protocol::socket socket_;
    asio::steady_timer idle_;  // service thread only
    std::unique_ptr<char[]> readBuffer_;
    PipeMessageAssembler assembler_;
    bool closeAfterReply_ = false;  // service thread only: the reply refuses the stream
};

void LocalSocketService::Core::run(std::promise<void>& ready) {
    createSocket();
    ready.set_value();
    acceptMore();
    io.run();
}

void LocalSocketService::Core::createSocket() {
    const fs::path path = this->path;
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        log->critical(std::string(kCreateFailed) + "socket path too long: " + path.string());
        return;
    }
    if (std::string error = prepareSocketPath(path); !error.empty()) {
        log->critical(kCreateFailed + error);
        return;
    }
    try {
        Protocol::acceptor a(io);
        a.open(Protocol());
        a.bind(Protocol::endpoint(path.string()));
        // The folder is 0700 already; narrowing the socket itself closes it to everyone but
        // us even where the folder is shared.
        if (::chmod(path.c_str(), 0600) != 0)
            throw std::runtime_error(errnoText(errno));
        ::lstat(path.c_str(), &socketFile);
        a.listen(static_cast<int>(maxConnections));
        acceptor.emplace(std::move(a));
        listening = true;
    } catch (const std::exception& e) {
        log->critical(std::string(kCreateFailed) + e.what());
    }
}

std::uint16_t LocalSocketService::Core::freeIndex() const {
    for (std::uint16_t i = 0;; ++i) {
        bool used = false;
        for (const auto& c : live)
            used = used || c->index() == i;
        if (!used)
            return i;
    }
}

void LocalSocketService::Core::acceptMore() {
    // Accepting goes on while every slot is taken, so that a client beyond the limit is
    // told at once (closed) instead of waiting unseen in the backlog.
    if (closing || accepting || !acceptor)
        return;
    accepting = true;
    acceptor->async_accept([this](const boost::system::error_code& ec, Protocol::socket socket) {
        accepting = false;
        if (ec == asio::error::operation_aborted || closing)
            return;
        if (ec) {
            log->error(kAcceptFailed + ec.message());
            // Try again a little later rather than spin on a lasting failure (no descriptors).
            retryTimer.expires_after(kAcceptRetryDelay);
            retryTimer.async_wait([this](const boost::system::error_code& e) {
                if (!e)
                    acceptMore();
            });
            return;
        }
        onAccepted(std::move(socket));
        acceptMore();
    });
}

void LocalSocketService::Core::onAccepted(Protocol::socket socket) {
    const auto peer = peerCredentials(socket.native_handle());
    if (!peer || !service->isPeerAllowed(peer->uid)) {
        LogLine(log, kLogWarning) << "Refused a client running as uid "
                                  << (peer ? std::to_string(peer->uid) : std::string("unknown"))
                                  << ": only our own user, root and the service may connect";
        boost::system::error_code ec;
        socket.close(ec);
        return;
    }
    if (live.size() >= maxConnections) {
        LogLine(log, kLogWarning) << "Refused a client: all " << maxConnections
                                  << " connections are in use";
        boost::system::error_code ec;
        socket.close(ec);
        return;
    }
    auto connection = makeRef<LocalSocketConnection>(this, freeIndex(), std::move(socket));
    LocalSocketService::setPeer(*connection, *peer);
    live.insert(connection);
    liveCount = live.size();
    connection->begin();
}

void LocalSocketService::Core::closeAll() {
    closing = true;
    boost::system::error_code ec;
    retryTimer.cancel();
    if (acceptor) {
        acceptor->close(ec);
        // Remove the socket file only if it is still the one this core made.
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_ino == socketFile.st_ino &&
            now.st_dev == socketFile.st_dev)
            ::unlink(path.c_str());
    }
    for (const auto& c : live)
        c->close(true);
    live.clear();
    liveCount = 0;
    listening = false;
}

// ---------------------------------------------------------------- start and stop

void LocalSocketService::start() {
    std::lock_guard<std::recursive_mutex> guard(serviceLock_);
    if (running_)
        throw std::runtime_error(kAlreadyRunning);
    running_ = true;
    core_ = std::make_shared<Core>(this);
    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    // The thread holds the core too: when stop() runs on the thread itself (from a listener)
    // the core must outlive the io_context's run.
    core_->thread = std::thread([core = core_, &ready] {
        core->run(ready);
        if (core->selfStopped)
            core->closeAll();
    });
    readyFuture.wait();
}

void LocalSocketService::stop() {
    std::lock_guard<std::recursive_mutex> guard(serviceLock_);
    if (!running_)
        return;
    running_ = false;
    std::shared_ptr<Core> core = std::move(core_);
    core->io.stop();
    if (core->thread.get_id() == std::this_thread::get_id()) {
        // Called from a listener on the service thread: the thread cannot join itself. It
        // closes the sockets once the io_context has returned and then drops the core.
        core->selfStopped = true;
        core->thread.detach();
        return;
    }
    core->thread.join();
    core->closeAll();
}

bool LocalSocketService::isRunning() const {
    std::lock_guard<std::recursive_mutex> guard(serviceLock_);
    return running_;
}

bool LocalSocketService::isListening() const {
    std::lock_guard<std::recursive_mutex> guard(serviceLock_);
    return core_ && core_->listening;
}

std::size_t LocalSocketService::liveConnections() const {
    std::lock_guard<std::recursive_mutex> guard(serviceLock_);
    return core_ ? core_->liveCount.load() : 0;
}

LocalSocketService::~LocalSocketService() {
    stop();
}

}  // namespace CV
