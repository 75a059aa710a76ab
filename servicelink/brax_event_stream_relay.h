// BraxEventStreamRelay: the manager's end of the service's event stream. The service keeps
// no connection open to us; instead the relay runs a callback socket of its own
// ("<pipe dir>/cva_<pid>"), registers it with the service, and the service sends every
// event to it as one request whose resource path ends in the event's topic and whose
// content is the event body. The relay handles the few system topics itself (shutdown and
// reload go to the application controller, helper-program reports to the deployment
// manager) and hands all other events to the interface's RemoteEventDispatcher under the
// dispatcher's lock.
//
// Ownership: the application controller owns one relay (tolva-cli watch owns its own). The
// relay owns its callback server; the dispatcher is shared; the controller and deployment
// handlers are not owned and must outlive the relay's running server.
//
// A restarted service knows no listeners. isConnected notices that (the service answers but
// no longer knows our uuid) and registers the same callback socket again, so the stream comes
// back by itself when the manager's health check (or tolva-cli watch) asks. A new
// registration brings a new eventStreamRequestId and uuid; the getters return the current
// ones.
//
// Threads: initialize runs once (the controller calls it on the UI pool); onRequest runs
// on the callback server's thread, one event after another; isConnected, reconnect and the
// id/uuid getters may be called from any thread (the registration result is guarded by a
// lock; checks and re-registrations run one at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "foundation/local_socket_ipc_server.h"
#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "foundation/serializable.h"
#include "foundation/server_base.h"

namespace CV {

// What the application controller does for the service's system events. Implemented by the
// controller (app/); called on the callback server's thread, so implementations post their
// work to their own pools and return.
class BraxSystemEventTarget {
  public:
    virtual ~BraxSystemEventTarget() = default;
    // "sys.brax.request-shutdown": the service asks the manager to close (reason may be empty).
    virtual void requestShutdown(const std::string& reason) = 0;
    // "sys.brax.reload": the service asks the manager to reload its interface.
    virtual void reloadInterface() = 0;
};

// What the deployment manager does with the reports of helper programs that the service
// relays. Implemented by the deployment manager; called on the callback server's thread,
// so implementations post their work and return. The body is the event's JSON object.
class BraxExternalToolEventTarget {
  public:
    virtual ~BraxExternalToolEventTarget() = default;
    // "sys.helpertool.progress".
    virtual void externalToolProgress(const json::Value& body) = 0;
    // "sys.helpertool.completion".
    virtual void externalToolCompletion(const json::Value& body) = 0;
};

// The registration reply: {"eventStreamRequestId": number, "eventStreamUuid": string}.
class BraxAddEventStreamListener_Response  // NOLINT(readability-identifier-naming)
    : public Deserializable,
      public Serializable {
  public:
    // False when "eventStreamRequestId" is missing or not a number; "eventStreamUuid" is
    // taken when it is a string.
    bool deserialize(const json::Value& obj) override;
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    std::int64_t eventStreamRequestId = 0;
    std::string eventStreamUuid;
};

// An event body handed on unchanged: its serialize copies the received object.
class BraxEventBody : public Serializable {
  public:
    explicit BraxEventBody(const json::Value& body) : body_(body) {}
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

  private:
    const json::Value& body_;
};

class BraxEventStreamRelay : public ServerListener {
  public:
    static constexpr const char* kLogComponent = "BraxEventStreamRelay";
    static constexpr const char* kChannelPrefix = "cva_";
    static constexpr const char* kChannelType = "local_ipc";
    static constexpr const char* kListenerResource = "/brax/v1/eventstream/listener";
    static constexpr const char* kValidateResource = "/brax/v1/eventstream/validate";

    static constexpr const char* kTopicShutdown = "sys.brax.request-shutdown";
    static constexpr const char* kTopicReload = "sys.brax.reload";
    static constexpr const char* kTopicToolProgress = "sys.helpertool.progress";
    static constexpr const char* kTopicToolCompletion = "sys.helpertool.completion";

    static constexpr const char* kErrNoServer =
        "eventStreamListener: Could not create responder service";
    static constexpr const char* kErrNoBrax = "eventStreamListener: Could not connect to Brax";

    BraxEventStreamRelay(BraxSystemEventTarget* controller = nullptr,
                         BraxExternalToolEventTarget* deployment = nullptr);
    ~BraxEventStreamRelay() override;
    BraxEventStreamRelay(const BraxEventStreamRelay&) = delete;
    BraxEventStreamRelay& operator=(const BraxEventStreamRelay&) = delete;

    // A request arrived on the callback socket: one event.
    void onRequest(const RefPtr<ServerRequest>& request) override;

    // Keeps the dispatcher, starts the callback server and registers it with the service.
    // Throws std::runtime_error (kErrNoServer, kErrNoBrax) and the service link's
    // BraxConnectionException.
    virtual void initialize(RefPtr<RemoteEventDispatcher> dispatcher);

    // Whether the service delivers our events. Asks the service to validate our uuid; when
    // the service answers but does not know it (a restarted service), registers the callback
    // socket again and answers true once that worked. False when the relay never registered,
    // when the service is gone, or when registering again failed. Blocks for up to the
    // connection's open limit (about two seconds) when the service is gone.
    virtual bool isConnected();

    // Registers the running callback socket with the service again, whatever the service
    // knows; the new id and uuid replace the old ones. True when the service accepted. False
    // (and nothing changed) before initialize or when the service refused or is gone.
    bool reconnect();

    // Who may connect to the callback socket besides our own uid and root: the uid the
    // service runs as, when it is neither. Call before initialize.
    void setServiceUid(std::optional<std::uint32_t> uid) { serviceUid_ = uid; }
    // Callback socket name; default "cva_" + process id. Call before initialize.
    void setPipeName(std::string name) { pipeName_ = std::move(name); }

    std::int64_t eventStreamRequestId() const;
    std::string eventStreamUuid() const;
    // Absolute path of the callback socket (empty before initialize).
    std::string channelPath() const;

  private:
    void createServer();
    // Sends the registration and keeps its result; throws kErrNoBrax (and the service link's
    // BraxConnectionException) when the service refuses or cannot be reached.
    void registerWithService();
    bool reconnectLocked();
    void handleSystemTopic(const std::string& topic, const json::Value& body);

    BraxSystemEventTarget* controller_;
    BraxExternalToolEventTarget* deployment_;
    std::optional<std::uint32_t> serviceUid_;
    std::string pipeName_;
    std::unique_ptr<LocalSocketIPCServer> server_;
    std::atomic<bool> hasServer_{false};  // server_ runs (read by isConnected on any thread)
    // Written by initialize before the server starts; read on the server thread afterwards.
    RefPtr<RemoteEventDispatcher> dispatcher_;
    LoggingComponent* log_;

    std::mutex checkLock_;  // one validation or re-registration at a time (never inside
                            // registrationLock_)
    mutable std::mutex registrationLock_;  // guards the three members below
    std::string channelPath_;
    std::int64_t eventStreamRequestId_ = 0;
    std::string eventStreamUuid_;
};

}  // namespace CV
