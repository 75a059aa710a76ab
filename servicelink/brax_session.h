// The records of a service conversation: the session that the signed exchange hands out
// (key and IV for the encrypted account login), the handshake result, and the process-wide
// session token that the handshake writes and every request carries.
// The records are plain values owned by the caller of one service operation. The token is
// process-wide and guarded by its own lock; any thread may read or write it.
#pragma once

#include <cstdint>
#include <string>

namespace CV {

struct BraxAuthSession {
    std::uint64_t connectionId = 0;
    std::string braxApiVersion;
    std::int32_t httpPort = 0;
    std::int32_t wsPort = 0;
    std::string braxServerVersion;
    std::string braxBuildStamp;
    std::string key;  // 32 bytes when valid
    std::string iv;   // 16 bytes when valid
};

struct BraxHandshakeResult {
    std::string apiVersion;
    std::string sessionToken;
    std::int32_t httpPort = 0;
    std::int32_t wsPort = 0;
    std::string appVersion;
    std::string buildStamp;
    std::string dbVersion;
    std::string serviceVariation;
    std::string authToken;
    std::string endpointUrl;
    std::string urlIdP;
    std::string urlStore;
    std::string urlProfile;
    std::string o2ClientId;
    std::string o2ClientSec;

    // Empties every text and sets both ports to 0.
    void reset() { *this = BraxHandshakeResult{}; }
};

// The process-wide current session token: empty until the first handshake succeeds.
std::string currentSessionToken();
void setCurrentSessionToken(const std::string& token);

}  // namespace CV
