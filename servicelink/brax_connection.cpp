/*
 * Holds a process-wide session token behind a mutex and carries out one request-reply exchange.
 * send builds the request envelope, optionally encrypts it under the session key and IV and
 * base64-encodes it, then writes a preamble giving payload kind, connection id and length,
 * followed by the payload. It reads one whole reply frame through receiveReply. An error status
 * becomes a BraxConnectionException, with the body attached when it can be read; an encrypted
 * reply goes through decryptPayload.
 */
#include "servicelink/brax_connection.h"

#include <mutex>
#include <string_view>

namespace CV {

namespace {

// Function-local statics are constructed on first call, independent of the static initialization
// order of other translation units.
std::mutex& tokenLock() {
    static std::mutex lock;
    return lock;
}

std::string& tokenValue() {  // guarded by tokenLock()
    static std::string token;
    return token;
}

// aesCrypt leaves the sender's zero fill in place, so cutting here removes it: 20 bytes of JSON
// encrypt to 48 (20 + 12 zeros + 16 padding), decrypt to 32, and come back as 20. Text without a
// zero byte is returned whole.
std::string upToZero(std::string text) {
    const auto zero = text.find('\0');
    if (zero != std::string::npos)
        text.resize(zero);
    return text;
}

}  // namespace

std::string currentSessionToken() {
    std::lock_guard<std::mutex> guard(tokenLock());
    return tokenValue();
}

void setCurrentSessionToken(const std::string& token) {
    std::lock_guard<std::mutex> guard(tokenLock());
    tokenValue() = token;
}

// base64Decode gives "" for bad text, so an empty or undecodable payload counts as failure without
// calling aesCrypt; on failure ok is false and the result is empty.
template <typename T, typename E>
std::string _BraxConnection<T, E>::decryptPayload(const std::string& payload,
                                                  const BraxAuthSession& session, bool& ok) {
    const std::string cipher = base64Decode(payload);
    auto plain = cipher.empty()
                     ? std::nullopt
                     : E::aesCrypt(eAesDirection::decrypt, cipher, session.key, session.iv);
    ok = plain.has_value();
    return ok ? upToZero(std::move(*plain)) : std::string();
}

template <typename T, typename E>
std::string _BraxConnection<T, E>::send(const std::string& resource, const BXSerializable& content,
                                        double actionType, const BraxAuthSession* session,
                                        eBraxEncrypt encrypt) {
    const std::string text = buildRequestEnvelope(resource, content, actionType);
    ServiceFrame request;
    std::string payload;
    // Encryption needs both the flag and a session; eBraxEncrypt::yes without a session falls
    // through to plain JSON.
    if (encrypt == eBraxEncrypt::yes && session) {
        auto cipher = E::aesCrypt(eAesDirection::encrypt, text, session->key, session->iv);
        if (!cipher) {
            throw BraxConnectionException(BraxConnectionException::kSend, kMsgEncryptionFailed);
        }
        payload = base64Encode(*cipher);
        request.payloadKind = kPayloadKindEncrypted;
        request.connectionId = session->connectionId;
    } else {
        payload = text;
        request.payloadKind = kPayloadKindJson;
        request.connectionId = session ? session->connectionId : 0;
    }
    // For an encrypted request the length counts the base64 text, line breaks included, not the
    // cipher bytes.
    request.payloadLength = payload.size();
    const auto preamble = request.encodePreamble();

    // The connection is checked only after encryption, so an encryption failure is reported as
    // kSend even when nothing is connected.
    if (!this->isConnected()) {
        throw BraxConnectionException(BraxConnectionException::kPipe, kMsgNoConnection);
    }
    this->startExchange();
    if (this->writeOnce(preamble.data(), preamble.size()) != static_cast<long>(preamble.size())) {
        throw BraxConnectionException(BraxConnectionException::kSend, kMsgPreambleNotSent);
    }
    // A payload that does not go out shows as a failed or missing reply below.
    this->writeAll(payload.data(), payload.size());

    std::string reply;
    const ServiceFrame frame = receiveReply(reply);
    if (const auto code = BraxConnectionException::codeForStatus(frame.status)) {
        BraxConnectionException failure(code, reply, frame.status);
        if (!reply.empty()) {
            // With a session the error body is taken as encrypted; if it does not decrypt, the
            // exception carries no body, though its message still holds the raw reply.
            if (session) {
                bool ok = false;
                std::string body = decryptPayload(reply, *session, ok);
                if (ok)
                    failure.setBody(std::move(body));
            } else {
                failure.setBody(reply);
            }
        }
        throw failure;
    }
    if (frame.payloadKind == kPayloadKindEncrypted) {
        if (!session) {
            throw BraxConnectionException(BraxConnectionException::kDecrypt, kMsgDecryptionFailed);
        }
        bool ok = false;
        std::string plain = decryptPayload(reply, *session, ok);
        if (!ok) {
            throw BraxConnectionException(BraxConnectionException::kDecrypt, kMsgDecryptionFailed);
        }
        return plain;
    }
    // A plain reply is returned as received, zero bytes included.
    return reply;
}

template <typename T, typename E>
ServiceFrame _BraxConnection<T, E>::receiveReply(std::string& payload) {
    payload.clear();
    ServiceFrameAssembler assembler;
    for (;;) {
        const long n = this->readSome();
        // End of stream before the whole reply: the service went away; retrying the read
        // would spin forever.
        if (n <= 0)
            throw BraxConnectionException(BraxConnectionException::kRead,
                                          this->timedOut() ? kMsgReplyTimeout : "");
        if (assembler.feed(std::string_view(this->readBuffer(), static_cast<std::size_t>(n)))) {
            break;
        }
    }
    payload = assembler.takePayload();
    return assembler.frame();
}

// Only this policy pair is compiled; the header's extern template keeps other files from
// instantiating it themselves.
template class _BraxConnection<LocalSocketBraxConnectionPolicy, AESEncryption_v1_0>;

}  // namespace CV
