// One conversation with the service: open the socket, send one framed request (plain JSON,
// or AES-encrypted under a session), receive and check the reply. Synchronous and blocking.
// A connection object lives for one service operation and is used by one thread; there is
// no reconnect: once open has run, a later open does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "servicelink/aes_encryption_v1_0.h"
#include "servicelink/brax_connection_exception.h"
#include "servicelink/brax_session.h"
#include "servicelink/bx_serializable.h"
#include "servicelink/local_socket_brax_connection_policy.h"
#include "servicelink/service_frame.h"

namespace CV {

enum class eBraxEncrypt { no, yes };

// Every request of the service client is sent with this action type.
inline constexpr int kBraxActionType = 3;

template <typename TransportPolicy, typename EncryptionPolicy>
class _BraxConnection : public TransportPolicy {  // NOLINT(bugprone-reserved-identifier)
  public:
    using TransportPolicy::TransportPolicy;

    // Sends resource + content with actionType; with a session its connection id goes in the
    // preamble, and with encrypt as well the payload is encrypted under its key and IV.
    // Returns the reply payload (decrypted when the reply was encrypted), up to its first
    // zero byte. Throws BraxConnectionException; std::overflow_error for a non-finite
    // actionType.
    std::string send(const std::string& resource, const BXSerializable& content, double actionType,
                     const BraxAuthSession* session = nullptr,
                     eBraxEncrypt encrypt = eBraxEncrypt::no);

  private:
    // Reads one whole reply frame; throws code 10 when the read fails or the stream ends
    // early.
    ServiceFrame receiveReply(std::string& payload);
    static std::string decryptPayload(const std::string& payload, const BraxAuthSession& session,
                                      bool& ok);
};

using BraxConnection = _BraxConnection<LocalSocketBraxConnectionPolicy, AESEncryption_v1_0>;
extern template class _BraxConnection<LocalSocketBraxConnectionPolicy, AESEncryption_v1_0>;

}  // namespace CV
