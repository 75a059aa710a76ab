// The transport-independent half of the callback socket service: reply buffers, peer rule,
// and turning a complete message into a request for the listener. The socket machinery is in
// local_socket_service_linux.cpp.
#include "foundation/local_socket_service.h"

#include <cstring>
#include <exception>

#include "foundation/local_socket_msg_writer.h"
#include "foundation/local_socket_request.h"
#include "foundation/server_base.h"

namespace CV {

// ---------------------------------------------------------------- LocalSocketInstance

LocalSocketInstance::~LocalSocketInstance() = default;

eInstanceState LocalSocketInstance::state() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

void LocalSocketInstance::setState(eInstanceState s) {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = s;
}

std::size_t LocalSocketInstance::writeCapacity() const {
    std::lock_guard<std::mutex> guard(lock_);
    return writeCapacity_;
}

bool LocalSocketInstance::queueReply(const MessageHeader& requestHeader, std::uint32_t status,
                                     std::string_view body) {
    MessageHeader reply = requestHeader;
    reply.status = static_cast<std::uint16_t>(status);
    reply.bodyLength = body.size();
    std::uint8_t headerBytes[MessageHeader::kLongSize];
    const std::size_t headerSize = reply.encode(headerBytes);

    std::lock_guard<std::mutex> guard(lock_);
    if (closed_ || state_ != eInstanceState::kWaiting)
        return false;
    // Header, body and a terminating zero byte that is not sent. The buffer is kept when the
    // reply fits and uses at least a quarter of it; otherwise it is made exactly as large as
    // needed, so one big reply does not pin a big buffer for good.
    const std::size_t needed = headerSize + body.size() + 1;
    if (!(needed <= writeCapacity_ && needed * 4 >= writeCapacity_)) {
        writeBuffer_ = std::make_unique<std::uint8_t[]>(needed);
        writeCapacity_ = needed;
    }
    std::memcpy(writeBuffer_.get(), headerBytes, headerSize);
    if (!body.empty())
        std::memcpy(writeBuffer_.get() + headerSize, body.data(), body.size());
    writeBuffer_[headerSize + body.size()] = 0;
    writeLeft_ = headerSize + body.size();
    writeOffset_ = 0;
    state_ = eInstanceState::kWriting;
    wakeForWrite();
    return true;
}

// ---------------------------------------------------------------- LocalSocketService

LocalSocketService::LocalSocketService(std::string socketPath)
    : LocalSocketService(std::move(socketPath), Options{}) {}

LocalSocketService::LocalSocketService(std::string socketPath, Options options)
    : path_(std::move(socketPath)), options_(std::move(options)) {
    Logger::instance().routeToStdout(kLogComponent);
    log_ = Logger::instance().getComponent(kLogComponent);
    log_->debug("Win32NamedPipeService is running");
}

bool LocalSocketService::isPeerAllowed(std::uint32_t uid) const {
    return uid == processUid() || uid == 0 || (options_.serviceUid && uid == *options_.serviceUid);
}

void LocalSocketService::refuseMessage(const RefPtr<LocalSocketInstance>& instance,
                                       const MessageHeader& header, std::uint32_t status,
                                       const std::string& reason) {
    instance->setState(eInstanceState::kWaiting);
    // No session: the reason goes out in plain text even for an encrypted message.
    auto writer = makeRef<LocalSocketMsgWriter>(instance, header, nullptr, isSecure(), log_);
    writer->setStatus(static_cast<int>(status));
    writer->write(reason);
    writer->send();
}

void LocalSocketService::handleMessage(const RefPtr<LocalSocketInstance>& instance,
                                       PipeMessageAssembler::Message message) {
    const MessageHeader& header = message.header;
    RefPtr<ServerRequest> request;
    try {
        std::string text = std::move(message.body);
        RefPtr<PipeSessionCipher> cipher;
        if (header.payloadKind == MessageHeader::kEncrypted) {
            cipher = options_.sessionCipher;
            if (!cipher) {
                log_->debug("Encrypted message and no session lookup: no request made");
                refuseMessage(instance, header, 400, "encrypted messages are not accepted here");
                return;
            }
            auto plain = cipher->decrypt(header.connectionId, text);
            if (!plain) {
                LogLine(log_, kLogWarning) << "Message of connection " << header.connectionId
                                           << " does not decrypt: no request made";
                refuseMessage(instance, header, 400, "the message does not decrypt");
                return;
            }
            text = std::move(*plain);
        }

        std::string error;
        try {
            request = LocalSocketRequest::parse(text, nullptr, &error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!request) {
            LogLine(log_, kLogDebug) << "Message body makes no request (" << error << ")";
            refuseMessage(instance, header, 400, "not a request: " + error);
            return;
        }
        request->setAttribute(kSessionIdAttribute, std::to_string(header.connectionId));
        if (cipher)
            request->setAttribute(kEncryptedAttribute, "1");
        if (const auto& peer = instance->peer()) {
            request->setAttribute(kPeerPidAttribute, std::to_string(peer->pid));
            request->setAttribute(kPeerUidAttribute, std::to_string(peer->uid));
        }
        instance->setState(eInstanceState::kWaiting);
        request->setWriter(
            makeRef<LocalSocketMsgWriter>(instance, header, cipher, isSecure(), log_));

        ServerListener* listener = listener_.load();
        if (!listener) {
            // The request goes away here and its writer sends an empty reply.
            log_->warning("No server-listener set to handle message");
            return;
        }
        listener->onRequest(request);
    } catch (const std::exception& e) {
        log_->error(std::string("Unexpected exception:") + e.what());
        // A listener that failed before answering still owes the client a reply.
        if (request && request->writer() && request->writer()->isOpen()) {
            request->writer()->setStatus(500);
            request->writer()->write(std::string("the request failed: ") + e.what());
            request->writer()->finish();
        }
    }
}

}  // namespace CV
