/*
 * Collects and queues the one reply to a callback-socket request. setStatus and write gather the
 * status and body. send, reached through finish or the destructor, encrypts the body when a cipher
 * is held and passes header, status and payload to the connection's queueReply. The connection is
 * held weakly, so a writer that outlives it logs a dropped reply instead of keeping it open.
 */
#include "foundation/local_socket_msg_writer.h"

namespace CV {
namespace {
constexpr const char* kErrCodeLine = "SendServerReply: err-code: ";
constexpr std::uint32_t kStatusCannotEncrypt = 500;
constexpr const char* kCannotEncryptText = "the reply cannot be encrypted: no such session";
}  // namespace

LocalSocketMsgWriter::LocalSocketMsgWriter(const RefPtr<LocalSocketInstance>& instance,
                                           MessageHeader requestHeader,
                                           RefPtr<PipeSessionCipher> cipher, bool secureService,
                                           LoggingComponent* log)
    : instance_(instance),
      requestHeader_(requestHeader),
      cipher_(std::move(cipher)),
      secureService_(secureService),
      log_(log) {}

LocalSocketMsgWriter::~LocalSocketMsgWriter() {
    try {
        send();
    } catch (...) {
        // A destructor must not throw; the reply is lost, so the client is let go.
        if (auto instance = instance_.lock())
            instance->abandon();
    }
}

void LocalSocketMsgWriter::setStatus(int code) {
    errorCode_ = static_cast<std::uint32_t>(code);
}

void LocalSocketMsgWriter::write(const std::string& text) {
    body_ += text;
}

bool LocalSocketMsgWriter::isOpen() {
    // Turns false as soon as send starts, even if queueing then fails.
    return !sent_.load();
}

void LocalSocketMsgWriter::finish() {
    send();
}

std::string LocalSocketMsgWriter::consumerId() {
    return kTransport;
}

bool LocalSocketMsgWriter::isWaiting() const {
    auto instance = instance_.lock();
    return instance && instance->state() == eInstanceState::kWaiting;
}

void LocalSocketMsgWriter::send() {
    // exchange sets the flag and returns its old value in one step, so two threads sending at once
    // cannot both queue a reply.
    if (sent_.exchange(true))
        return;
    // Locked once, so the same strong reference serves both queueing and abandon.
    auto instance = instance_.lock();
    try {
        if (errorCode_ != 0)
            LogLine(log_, kLogDebug) << kErrCodeLine << errorCode_;

        MessageHeader header = requestHeader_;
        std::uint32_t status = errorCode_;
        std::string encrypted;
        std::string_view payload = body_;
        if (cipher_) {
            // Sessions are looked up by the request's connection id; an empty result means that
            // session no longer exists.
            if (auto sealed = cipher_->encrypt(requestHeader_.connectionId, body_)) {
                encrypted = std::move(*sealed);
                payload = encrypted;
            } else {
                // The session went while the request was handled: say so in plain text rather
                // than leave the client waiting for a reply that never comes.
                LogLine(log_, kLogError) << "No session to encrypt the reply for connection "
                                         << requestHeader_.connectionId;
                status = kStatusCannotEncrypt;
                payload = kCannotEncryptText;
                // Clearing the cipher makes the next step mark the header as plain, to match the
                // plain error text.
                cipher_ = nullptr;
            }
        }
        // Example: when the session is found, an encrypted request keeps kEncrypted; when it has
        // vanished, the reply goes out as kPlainJson with status 500.
        if (!cipher_ && header.payloadKind == MessageHeader::kEncrypted)
            header.payloadKind = MessageHeader::kPlainJson;  // the reply is plain text
        // queueReply refuses a connection that is closed or no longer waiting; such a reply is
        // only logged, and the connection is left as it is.
        if (!instance || !instance->queueReply(header, status, payload))
            LogLine(log_, kLogDebug) << "Reply dropped: the connection is closed";
    } catch (const std::exception& e) {
        LogLine(log_, kLogError) << "Reply cannot be sent (" << e.what()
                                 << "): closing the connection";
        // Only an exception abandons the connection, since the client would otherwise wait for a
        // reply that cannot come.
        if (instance)
            instance->abandon();
    }
}

void LocalSocketMsgWriter::describe(std::string& transport, bool& secure) const {
    transport = kTransport;
    secure = secureService_;
}

}  // namespace CV
