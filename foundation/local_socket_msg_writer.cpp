#include "foundation/local_socket_msg_writer.h"

namespace CV {
namespace {
constexpr const char* kErrCodeLine = "SendServerReply: err-code: ";
}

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
        // A destructor must not throw; the reply is lost and the client's wait decides.
    }
}

void LocalSocketMsgWriter::setStatus(int code) {
    errorCode_ = static_cast<std::uint32_t>(code);
}

void LocalSocketMsgWriter::write(const std::string& text) {
    body_ += text;
}

bool LocalSocketMsgWriter::isOpen() {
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
    if (sent_.exchange(true))
        return;
    if (errorCode_ != 0)
        LogLine(log_, kLogDebug) << kErrCodeLine << errorCode_;

    std::string encrypted;
    std::string_view payload = body_;
    if (cipher_) {
        auto sealed = cipher_->encrypt(requestHeader_.connectionId, body_);
        if (!sealed) {
            LogLine(log_, kLogError)
                << "No session to encrypt the reply for connection " << requestHeader_.connectionId;
            return;
        }
        encrypted = std::move(*sealed);
        payload = encrypted;
    }
    auto instance = instance_.lock();
    if (!instance || !instance->queueReply(requestHeader_, errorCode_, payload))
        LogLine(log_, kLogDebug) << "Reply dropped: the connection is closed";
}

void LocalSocketMsgWriter::describe(std::string& transport, bool& secure) const {
    transport = kTransport;
    secure = secureService_;
}

}  // namespace CV
