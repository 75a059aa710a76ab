// The transport of the program's callback server: a Unix stream socket on which the
// background service sends request messages (header + JSON body, see ds_header_decoder.h)
// and gets exactly one reply per request, in the request's header form.
//
// LocalSocketService owns the listening socket and up to maxConnections live connections
// (LocalSocketInstance), all served by one thread of its own. Each connection goes
// connecting → reading header → reading body → waiting (request with the listener) →
// writing (reply) → reading header. The reply may be queued from any thread; the service
// thread performs the write.
//
// Every message that can be framed gets a reply: one that does not decrypt, does not parse
// or names no resource is answered 400 without reaching the listener. A peer cannot hold the
// service: a connection beyond maxConnections is closed at once, a connection that moves no
// byte for idleTimeout (outside the listener's time) is closed, and a header announcing a
// body longer than maxBodyLength is answered 400 and its connection closed.
//
// Only peers running as our own uid, as root or as the configured service uid are served;
// others are closed before a byte is read. The socket is made mode 0600 in a 0700 folder.
//
// Ownership: owned by LocalSocketIPCServer (or a test). The listener is not owned. start and
// stop may be called from any thread; the listener runs on the service thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ds_header_decoder.h"
#include "foundation/logger.h"
#include "foundation/pipe_message_assembler.h"
#include "foundation/pipe_session_cipher.h"
#include "foundation/ref_ptr.h"

namespace CV {

class ServerListener;

// Who is at the other end of a connection, as the kernel reported it when the connection was
// accepted (SO_PEERCRED): the peer's process id and user id at connect time.
struct PeerCredentials {
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
};

enum class eInstanceState : std::uint8_t {
    kConnecting = 0,     // no client
    kReadingHeader = 1,  // reading a new message
    kReadingBody = 2,    // header decoded, collecting the body
    kWaiting = 3,        // request handed to the listener, no I/O until the reply
    kWriting = 4,        // sending the reply
};

// One live connection. The service thread owns its socket and read side; the members below
// are shared with reply writers on other threads and guarded by lock_.
class LocalSocketInstance : public std::enable_shared_from_this<LocalSocketInstance> {
  public:
    static constexpr std::size_t kIoChunk = 262144;

    virtual ~LocalSocketInstance();
    std::uint16_t index() const { return index_; }
    eInstanceState state() const;

    // Queues the reply to the request this instance waits on and wakes the service thread
    // to write it. The header copies the request's, with the status and the body length
    // replaced, in the request's form. False when the instance is not waiting (closed, or
    // already answered).
    bool queueReply(const MessageHeader& requestHeader, std::uint32_t status,
                    std::string_view body);

    // Capacity of the reply buffer (kept across replies).
    std::size_t writeCapacity() const;

    // Closes the connection from any thread, for a reply that cannot be sent: the client sees
    // the end of the stream instead of waiting, and the connection's slot is freed.
    virtual void abandon() = 0;

    // The connecting peer, read once when the connection was accepted; nothing when the
    // kernel did not tell. Set before the first message is read and never changed after.
    const std::optional<PeerCredentials>& peer() const { return peer_; }

  protected:
    explicit LocalSocketInstance(std::uint16_t index) : index_(index) {}
    // Asks the service thread to start writing; called with lock_ held.
    virtual void wakeForWrite() = 0;

    void setState(eInstanceState s);

    mutable std::mutex lock_;  // guards everything below
    eInstanceState state_ = eInstanceState::kConnecting;
    bool closed_ = false;
    std::unique_ptr<std::uint8_t[]> writeBuffer_;
    std::size_t writeCapacity_ = 0;
    std::size_t writeOffset_ = 0;
    std::size_t writeLeft_ = 0;

  private:
    friend class LocalSocketService;
    std::uint16_t index_;
    std::optional<PeerCredentials> peer_;
};

class LocalSocketService {
  public:
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10000};
    static constexpr std::uint64_t kDefaultMaxBodyLength = 8ULL * 1024 * 1024;

    struct Options {
        // Connections served at once; a client beyond them is closed as soon as it connects.
        std::size_t maxConnections = 5;
        // A connection that sends or takes no byte for this long while a message is being
        // read or a reply written is closed; the time a request spends with the listener
        // does not count. Zero: no limit.
        std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;
        // Longest body a message may announce; a longer one is answered 400 and its
        // connection closed (the rest of its bytes are never read).
        std::uint64_t maxBodyLength = kDefaultMaxBodyLength;
        // A uid besides our own and root whose peers are served (the background service's).
        std::optional<std::uint32_t> serviceUid;
        // Session lookup for encrypted (kind 10) messages; none = such messages make no request.
        RefPtr<PipeSessionCipher> sessionCipher;
    };

    static constexpr const char* kLogComponent = "Pipe";
    static constexpr const char* kAlreadyRunning =
        "StartServiceThread called on already-running Win32NamedPipeService instance.";
    static constexpr const char* kSessionIdAttribute = "cv.auth.session_id";
    // Set to "1" on requests that arrived encrypted (and were decrypted by the session lookup).
    static constexpr const char* kEncryptedAttribute = "cv.auth.encrypted";
    // The connecting peer's process id and user id (decimal text), from SO_PEERCRED read once
    // per connection; set on every request of a connection whose peer the kernel reported.
    static constexpr const char* kPeerPidAttribute = "cv.peer.pid";
    static constexpr const char* kPeerUidAttribute = "cv.peer.uid";

    explicit LocalSocketService(std::string socketPath);
    LocalSocketService(std::string socketPath, Options options);
    ~LocalSocketService();
    LocalSocketService(const LocalSocketService&) = delete;
    LocalSocketService& operator=(const LocalSocketService&) = delete;

    void setListener(ServerListener* listener) { listener_.store(listener); }
    ServerListener* getListener() const { return listener_.load(); }

    // Starts the service thread, which creates the socket; returns once the socket listens
    // (or its creation failed and was logged). Throws std::runtime_error(kAlreadyRunning)
    // when already running.
    void start();
    // Closes the socket and every connection and ends the service thread. Replies queued
    // afterwards are dropped.
    void stop();
    bool isRunning() const;

    const std::string& path() const { return path_; }
    const Options& options() const { return options_; }
    bool isSecure() const { return options_.sessionCipher != nullptr; }
    // Whether the socket was created and listens.
    bool isListening() const;
    // Connections being served now (service thread's view).
    std::size_t liveConnections() const;

    // Whether a peer running as uid is served: our own uid, root, or the service uid.
    bool isPeerAllowed(std::uint32_t uid) const;
    static std::uint32_t processUid();

    LoggingComponent* log() const { return log_; }

    // Turns one complete message of an instance into a request and hands it to the
    // listener (service thread). A message that makes no request is answered with 400.
    void handleMessage(const RefPtr<LocalSocketInstance>& instance,
                       PipeMessageAssembler::Message message);
    // Answers a message of the instance with an error status and a plain text reason,
    // without a request (service thread).
    void refuseMessage(const RefPtr<LocalSocketInstance>& instance, const MessageHeader& header,
                       std::uint32_t status, const std::string& reason);

  private:
    friend class LocalSocketConnection;
    struct Core;  // the socket machinery; lives in the platform file

    // Records the connection's peer (service thread, before its first message).
    static void setPeer(LocalSocketInstance& instance, PeerCredentials peer) {
        instance.peer_ = peer;
    }

    const std::string path_;
    const Options options_;
    std::atomic<ServerListener*> listener_{nullptr};
    LoggingComponent* log_;
    mutable std::recursive_mutex serviceLock_;  // guards running_ and core_
    bool running_ = false;
    std::shared_ptr<Core> core_;
};

}  // namespace CV
