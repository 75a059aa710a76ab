/*
 * Starts the relay's callback server, registers its socket path with the service, and routes the
 * events that arrive on it. initialize runs createServer, which records the path and starts
 * listening, then registerWithService, which sends the path over a one-shot BraxConnection and
 * stores the returned id and uuid under registrationLock_. onRequest sends each event by topic to
 * the system targets or the dispatcher. isConnected and reconnect run one at a time under
 * checkLock_ and register again when the service has forgotten the uuid.
 */
#include "servicelink/brax_event_stream_relay.h"

#include <stdexcept>
#include <utility>

#include "foundation/logger.h"
#include "platform/current_process.h"
#include "servicelink/brax_connection.h"
#include "servicelink/brax_connection_exception.h"
#include "servicelink/brax_service_client.h"
#include "servicelink/bx_serializable.h"

namespace CV {

namespace {

constexpr const char* kKeyRequestId = "eventStreamRequestId";
constexpr const char* kKeyUuid = "eventStreamUuid";
constexpr const char* kKeyChannelPath = "channelPath";
constexpr const char* kKeyChannelType = "channelType";
constexpr const char* kKeyReason = "reason";

}  // namespace

bool BraxAddEventStreamListener_Response::deserialize(const json::Value& obj) {
    if (!obj.IsObject())
        return false;
    const json::Value* id = json::find(obj, kKeyRequestId);
    if (!id || !id->IsNumber())
        return false;
    // A large unsigned id is rejected; a double between -9.2e18 and 9.2e18 is cast, so 7.9 becomes
    // 7, and that bound stays below 2^63 so the cast is defined. NaN fails the test and is
    // rejected.
    if (id->IsInt64())
        eventStreamRequestId = id->GetInt64();
    else if (id->IsUint64())
        return false;  // beyond a signed 64-bit id: not one the service hands out
    else {
        const double d = id->GetDouble();
        // Out-of-range or fractional ids are read as the truncated value when it fits.
        if (!(d > -9.2e18 && d < 9.2e18))
            return false;
        eventStreamRequestId = static_cast<std::int64_t>(d);
    }
    // A missing or non-string uuid still returns true and leaves eventStreamUuid as it was;
    // registerWithService rejects an empty one.
    const json::Value* uuid = json::find(obj, kKeyUuid);
    if (uuid && uuid->IsString())
        eventStreamUuid.assign(uuid->GetString(), uuid->GetStringLength());
    return true;
}

bool BraxAddEventStreamListener_Response::serialize(json::Value& obj,
                                                    json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    json::set(obj, kKeyRequestId, eventStreamRequestId, alloc);
    json::set(obj, kKeyUuid, std::string_view(eventStreamUuid), alloc);
    return true;
}

// The body is copied only here, when the dispatcher serializes; the referenced value must still be
// alive then.
bool BraxEventBody::serialize(json::Value& obj, json::Allocator& alloc) const {
    obj.CopyFrom(body_, alloc);
    return true;
}

BraxEventStreamRelay::BraxEventStreamRelay(BraxSystemEventTarget* controller,
                                           BraxExternalToolEventTarget* deployment)
    : controller_(controller),
      deployment_(deployment),
      pipeName_(kChannelPrefix + std::to_string(platform::currentProcessId())),
      log_(Logger::instance().getComponent(kLogComponent)) {}

// hasServer_ is cleared before the server stops, so calls of isConnected and reconnect that start
// after this return false. The service is not told that the listener is gone.
BraxEventStreamRelay::~BraxEventStreamRelay() {
    if (server_) {
        hasServer_.store(false);
        server_->stop();
        server_.reset();
    }
}

void BraxEventStreamRelay::initialize(RefPtr<RemoteEventDispatcher> dispatcher) {
    log_->info("Initializing brax event stream relay...");
    dispatcher_ = std::move(dispatcher);
    // The server starts first, so the path the service receives already listens. If registration
    // throws, the server keeps running and a later reconnect can still register it.
    createServer();
    registerWithService();
}

void BraxEventStreamRelay::createServer() {
    log_->info("Creating event responder service");
    LocalSocketService::Options options;
    // The peer check stands in for opening the channel to everyone: only our own uid, root
    // and the service's configured uid are served.
    options.serviceUid = serviceUid_;
    auto server = std::make_unique<LocalSocketIPCServer>(pipeName_, options);
    {
        std::lock_guard<std::mutex> hold(registrationLock_);
        channelPath_ = server->socketPath();
    }
    try {
        server->setListener(this);
        server->start();
    } catch (const std::exception& e) {
        LogLine(log_, kLogError) << "Callback server did not start: " << e.what();
        // Any start failure becomes kErrNoServer; the original text is only logged.
        throw std::runtime_error(kErrNoServer);
    }
    if (!server->service() || !server->service()->isListening()) {
        server->stop();
        throw std::runtime_error(kErrNoServer);
    }
    server_ = std::move(server);
    hasServer_.store(true);
}

void BraxEventStreamRelay::registerWithService() {
    BXSerializableObj content;
    content.setString(kKeyChannelPath, channelPath());
    content.setString(kKeyChannelType, kChannelType);
    log_->info("Creating Brax connection.");

    // A fresh connection for this request alone, without a session, so the registration goes out
    // as plain JSON.
    BraxConnection connection;
    connection.open();
    const std::string reply = connection.send(kListenerResource, content, kBraxActionType);
    connection.close();

    log_->info("Checking for response to event stream listener request");
    BraxAddEventStreamListener_Response response;
    // An empty or unparsable reply leaves the id at 0, which the check below turns into
    // kErrNoBrax; the reset drops fields a failed parse had already filled.
    if (!reply.empty()) {
        log_->info("Parsing Brax response");
        auto doc = json::tryParse(reply);
        if (!doc || !response.deserialize(*doc)) {
            log_->error("Error parsing event stream response");
            response = BraxAddEventStreamListener_Response();
        }
    }
    if (response.eventStreamRequestId < 1)
        throw std::runtime_error(kErrNoBrax);
    // Without a uuid the registration could never be checked, nor noticed lost.
    if (response.eventStreamUuid.empty()) {
        log_->error("Event stream registration without a uuid");
        throw std::runtime_error(kErrNoBrax);
    }
    {
        // Stored only after both checks pass, so a failed registration leaves the previous id and
        // uuid in place.
        std::lock_guard<std::mutex> hold(registrationLock_);
        eventStreamRequestId_ = response.eventStreamRequestId;
        eventStreamUuid_ = response.eventStreamUuid;
    }
    LogLine(log_, kLogInfo) << "Received event stream request id: " << response.eventStreamRequestId
                            << " (uuid: " << response.eventStreamUuid << ")";
}

void BraxEventStreamRelay::onRequest(const RefPtr<ServerRequest>& request) {
    if (!dispatcher_ || !request)
        return;
    const std::string& url = request->url();
    // The topic is the last path segment: "/events/sys.brax.reload" gives "sys.brax.reload"; a
    // path ending in "/" or without a slash is dropped.
    const auto slash = url.rfind('/');
    if (slash == std::string::npos)
        return;
    const std::string topic = url.substr(slash + 1);
    if (topic.empty())
        return;

    json::Document body;
    // An unreadable or non-object body is replaced by an empty object, so every handler receives
    // an object.
    if (!request->readJson(body) || !body.IsObject())
        body.SetObject();

    if (topic == kTopicShutdown || topic == kTopicReload || topic == kTopicToolProgress ||
        topic == kTopicToolCompletion) {
        handleSystemTopic(topic, body);
        return;
    }
    // BraxEventBody refers to body, which lives until dispatch returns.
    dispatcher_->dispatch(topic, BraxEventBody(body));
}

void BraxEventStreamRelay::handleSystemTopic(const std::string& topic, const json::Value& body) {
    // A null target drops its topics; a missing or non-string reason is passed as empty.
    if (topic == kTopicShutdown) {
        if (controller_) {
            const json::Value* reason = json::find(body, kKeyReason);
            controller_->requestShutdown(
                reason && reason->IsString()
                    ? std::string(reason->GetString(), reason->GetStringLength())
                    : std::string());
        }
    } else if (topic == kTopicReload) {
        if (controller_)
            controller_->reloadInterface();
    } else if (topic == kTopicToolProgress) {
        if (deployment_)
            deployment_->externalToolProgress(body);
    } else if (topic == kTopicToolCompletion) {
        if (deployment_)
            deployment_->externalToolCompletion(body);
    }
}

bool BraxEventStreamRelay::isConnected() {
    if (!hasServer_.load())
        return false;
    // checkLock_ stays held through validation and any re-registration, which takes
    // registrationLock_ inside it, never the other way round.
    std::lock_guard<std::mutex> check(checkLock_);
    const std::string uuid = eventStreamUuid();
    if (uuid.empty())
        return false;  // never registered
    bool serviceAnswered = false;
    try {
        BXSerializableObj content;
        content.setString(kKeyUuid, uuid);
        BraxConnection connection;
        connection.open();
        // Any reply that does not throw, even an empty one, counts as validation.
        connection.send(kValidateResource, content, kBraxActionType);
        return true;
    } catch (const BraxConnectionException& e) {
        // 404: the service runs but does not know us. After any other answer of the
        // service's (status set), a handshake tells whether it runs; a local failure
        // (status 0) means there is no service to register with.
        serviceAnswered =
            e.status() == 404 || (e.status() != 0 && BraxServiceClient::isServiceAvailable());
    } catch (...) {
    }
    log_->error("Brax failed to validate eventStreamUuid " + uuid);
    if (!serviceAnswered)
        return false;
    log_->warning("The service no longer knows our event stream: registering again");
    // checkLock_ is already held here; calling reconnect would lock the non-recursive std::mutex
    // twice.
    return reconnectLocked();
}

bool BraxEventStreamRelay::reconnect() {
    if (!hasServer_.load())
        return false;
    std::lock_guard<std::mutex> check(checkLock_);
    return reconnectLocked();
}

// Caller holds checkLock_. Every exception becomes false after logging, and the stored id and uuid
// stay unchanged.
bool BraxEventStreamRelay::reconnectLocked() {
    try {
        registerWithService();
        return true;
    } catch (const std::exception& e) {
        LogLine(log_, kLogError) << "Registering the event stream again failed: " << e.what();
    } catch (...) {
        log_->error("Registering the event stream again failed");
    }
    return false;
}

std::int64_t BraxEventStreamRelay::eventStreamRequestId() const {
    // Returned as copies under the lock, since a re-registration on another thread may replace
    // them.
    std::lock_guard<std::mutex> hold(registrationLock_);
    return eventStreamRequestId_;
}

std::string BraxEventStreamRelay::eventStreamUuid() const {
    std::lock_guard<std::mutex> hold(registrationLock_);
    return eventStreamUuid_;
}

std::string BraxEventStreamRelay::channelPath() const {
    std::lock_guard<std::mutex> hold(registrationLock_);
    return channelPath_;
}

}  // namespace CV
