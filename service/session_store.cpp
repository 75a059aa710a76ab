/*
 * Keeps the service's session tokens and AES sessions. A token is 16 random bytes in hex, and only
 * its SHA-256 hex digest is kept: in a set for lookup and in a deque for age. The deque's order is
 * written to the token file one digest per line, and the constructor reads it back. openSession
 * numbers a new session, gives it a fresh key and IV, stores it under its connection id and
 * returns the session's JSON text with the signer's signature. decrypt and encrypt then look the
 * session up by that id.
 */
#include "service/session_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <stdexcept>

#include "foundation/logger.h"
#include "service/durable_file.h"
#include "servicelink/aes_encryption_v1_0.h"
#include "servicelink/bx_serializable.h"

namespace tolva::service {

namespace {

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string upToZero(std::string s) {
    const auto z = s.find('\0');
    if (z != std::string::npos)
        s.resize(z);
    return s;
}

}  // namespace

std::string SessionStore::randomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

std::string SessionStore::randomHex(std::size_t bytes) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : randomBytes(bytes)) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

SessionStore::SessionStore(CV::SessionSigner signer, std::filesystem::path tokenFile,
                           Identity identity)
    : signer_(std::move(signer)), tokenFile_(std::move(tokenFile)), identity_(std::move(identity)) {
    // Connection ids start at a random point so that ids of an earlier run do not match.
    const std::string r = randomBytes(4);
    // Only three of the four random bytes are used, so ids start between 1 and 2^24. For example,
    // bytes 01 02 03 give 1 + 0x010203 = 66052.
    nextConnectionId_ = 1 + (static_cast<std::uint64_t>(static_cast<unsigned char>(r[0])) << 16 |
                             static_cast<std::uint64_t>(static_cast<unsigned char>(r[1])) << 8 |
                             static_cast<unsigned char>(r[2]));
    std::ifstream in(tokenFile_);
    std::string line;
    while (std::getline(in, line)) {
        // Only 64-character lines, the length of a SHA-256 hex digest, are taken. A duplicate is
        // kept once, in its first position.
        if (line.size() == 64 && tokens_.insert(line).second)
            tokenOrder_.push_back(line);
    }
    // The oldest digests are dropped first, which leaves the last kMaxTokens distinct lines of the
    // file.
    while (tokenOrder_.size() > kMaxTokens) {
        tokens_.erase(tokenOrder_.front());
        tokenOrder_.pop_front();
    }
}

std::string SessionStore::issueToken() {
    // 16 bytes become a 32-character token. The caller gets the token itself, while only its
    // digest is stored.
    std::string token = randomHex(16);
    std::lock_guard<std::mutex> guard(lock_);
    const std::string digest = sha256Hex(token);
    tokens_.insert(digest);
    tokenOrder_.push_back(digest);
    while (tokenOrder_.size() > kMaxTokens) {
        tokens_.erase(tokenOrder_.front());
        tokenOrder_.pop_front();
    }
    // The file is written while the lock is held, so a file written later never lacks a token
    // issued earlier.
    saveTokens();
    return token;
}

bool SessionStore::isValidToken(const std::string& token) const {
    if (token.empty())
        return false;
    // Hashing happens before the lock is taken. An empty token is refused above without any
    // lookup.
    const std::string digest = sha256Hex(token);
    std::lock_guard<std::mutex> guard(lock_);
    return tokens_.count(digest) != 0;
}

void SessionStore::saveTokens() const {
    std::string data;
    for (const auto& d : tokenOrder_)
        data += d + '\n';
    try {
        writeFileDurably(tokenFile_, data);
    } catch (const std::exception& e) {
        // The tokens stay valid in memory; only a restart would forget them.
        CV::LogLine(CV::Logger::instance().getComponent("BraxService"), CV::kLogError) << e.what();
    }
}

picojson::object SessionStore::openSession() {
    CV::BraxAuthSession s;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Each session takes the next id under the lock. The rest of the identity is copied at the
        // same moment, so a concurrent setPorts is seen either whole or not at all.
        s.connectionId = nextConnectionId_++;
        s.braxApiVersion = identity_.apiVersion;
        s.httpPort = identity_.httpPort;
        s.wsPort = identity_.wsPort;
        s.braxBuildStamp = identity_.buildStamp;
        s.braxServerVersion = identity_.serverVersion;
    }
    s.key = randomBytes(32);
    s.iv = randomBytes(16);
    picojson::object msg;
    msg["connectionId"] = picojson::value(static_cast<double>(s.connectionId));
    msg["braxApiVersion"] = picojson::value(s.braxApiVersion);
    msg["braxHttp"] = picojson::value(static_cast<double>(s.httpPort));
    msg["braxWs"] = picojson::value(static_cast<double>(s.wsPort));
    msg["braxBuildStamp"] = picojson::value(s.braxBuildStamp);
    msg["braxServerVersion"] = picojson::value(s.braxServerVersion);
    msg["braxAuth"] = picojson::value(CV::base64Encode(s.key));
    msg["braxVec"] = picojson::value(CV::base64Encode(s.iv));
    const std::string text = CV::writeCompactJson(picojson::value(msg));
    {
        std::lock_guard<std::mutex> guard(lock_);
        sessions_[s.connectionId] = s;
        // The map is ordered by id and ids only grow, so erasing begin drops the oldest sessions
        // once there are more than kMaxSessions.
        while (sessions_.size() > kMaxSessions)
            sessions_.erase(sessions_.begin());
    }
    picojson::object reply;
    reply["msg"] = picojson::value(text);
    // The signature covers exactly the text placed in "msg".
    reply["signature"] = picojson::value(signer_.sign(text));
    return reply;
}

std::optional<CV::BraxAuthSession> SessionStore::session(std::uint64_t connectionId) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = sessions_.find(connectionId);
    if (it == sessions_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> SessionStore::decrypt(std::uint64_t connectionId,
                                                 std::string_view body) {
    const auto s = session(connectionId);
    if (!s)
        return std::nullopt;
    auto plain = CV::AESEncryption_v1_0::aesCrypt(CV::eAesDirection::decrypt,
                                                  CV::base64Decode(body), s->key, s->iv);
    if (!plain)
        return std::nullopt;
    // The decrypted text is cut at its first zero byte; everything from there on is dropped.
    return upToZero(std::move(*plain));
}

std::optional<std::string> SessionStore::encrypt(std::uint64_t connectionId,
                                                 std::string_view plaintext) {
    const auto s = session(connectionId);
    if (!s)
        return std::nullopt;
    auto cipher =
        CV::AESEncryption_v1_0::aesCrypt(CV::eAesDirection::encrypt, plaintext, s->key, s->iv);
    if (!cipher)
        return std::nullopt;
    return CV::base64Encode(*cipher);
}

void SessionStore::setPorts(std::int32_t httpPort, std::int32_t wsPort) {
    std::lock_guard<std::mutex> guard(lock_);
    identity_.httpPort = httpPort;
    identity_.wsPort = wsPort;
}

}  // namespace tolva::service
