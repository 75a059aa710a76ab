// The session lookup of a callback-socket server that accepts encrypted messages (payload
// kind 10): given the connection id of a message header, it decrypts the message body and
// encrypts the reply with that session's key. A server without one makes no request from an
// encrypted message.
//
// Ownership: shared (RefPtr) between the server that uses it and whoever keeps the sessions.
// Thread-safety: decrypt runs on the server's thread, encrypt on whichever thread sends the
// reply, so implementations must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CV {

class PipeSessionCipher {
  public:
    virtual ~PipeSessionCipher() = default;
    // The plaintext of a kind-10 body; nothing when no session has that connection id or
    // the body does not decrypt.
    virtual std::optional<std::string> decrypt(std::uint64_t connectionId,
                                               std::string_view body) = 0;
    // The kind-10 body of a reply; nothing when the session is gone.
    virtual std::optional<std::string> encrypt(std::uint64_t connectionId,
                                               std::string_view plaintext) = 0;
};

}  // namespace CV
