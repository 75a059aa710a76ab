// SessionStore: the service's record of who may talk to it. It issues the handshake's
// session tokens (random, remembered as SHA-256 digests in a 0600 file so that a restarted
// service still knows the tokens of running managers), signs the session exchange and keeps
// the AES sessions it handed out, and is the socket server's session lookup for encrypted
// (kind 10) messages.
//
// Ownership: shared (RefPtr) by BraxService and its socket server. Thread-safe: one lock
// guards the tokens and sessions; signing needs no lock.
#pragma once

#include <picojson.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/pipe_session_cipher.h"
#include "servicelink/brax_session.h"
#include "servicelink/session_signer.h"

namespace tolva::service {

class SessionStore : public CV::PipeSessionCipher {
  public:
    static constexpr std::size_t kMaxTokens = 1024;
    static constexpr std::size_t kMaxSessions = 256;

    struct Identity {
        std::string apiVersion = "1.6";
        std::string serverVersion;
        std::string buildStamp;
        std::int32_t httpPort = 0;
        std::int32_t wsPort = 0;
    };

    SessionStore(CV::SessionSigner signer, std::filesystem::path tokenFile, Identity identity);

    // A fresh random token, remembered (and written to the token file).
    std::string issueToken();
    bool isValidToken(const std::string& token) const;

    // A new AES session, and the signed reply {"msg", "signature"} that hands it out.
    picojson::object openSession();
    std::optional<CV::BraxAuthSession> session(std::uint64_t connectionId) const;

    std::optional<std::string> decrypt(std::uint64_t connectionId, std::string_view body) override;
    std::optional<std::string> encrypt(std::uint64_t connectionId,
                                       std::string_view plaintext) override;

    void setPorts(std::int32_t httpPort, std::int32_t wsPort);

    static std::string randomBytes(std::size_t n);
    static std::string randomHex(std::size_t bytes);

  private:
    void saveTokens() const;  // lock_ held

    const CV::SessionSigner signer_;
    const std::filesystem::path tokenFile_;
    mutable std::mutex lock_;  // guards everything below
    Identity identity_;
    std::deque<std::string> tokenOrder_;  // digests, oldest first
    std::set<std::string> tokens_;        // digests
    std::map<std::uint64_t, CV::BraxAuthSession> sessions_;
    std::uint64_t nextConnectionId_ = 0;
};

}  // namespace tolva::service
