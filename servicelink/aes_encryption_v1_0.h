// The crypto of the service link on OpenSSL's libcrypto: AES-256-CBC with the link's own
// padding, base64 in the link's line-broken form, and the RSA check of the signed session
// exchange. Stateless; every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace CV {

enum class eAesDirection { encrypt, decrypt };

class AESEncryption_v1_0 {
  public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kBlockSize = 16;

    // AES-256-CBC. The key must be exactly 32 bytes and the IV at least 16 (only the first
    // 16 are used, afresh for every message). Encrypting extends the data with zero bytes to
    // the next whole block (always at least one zero byte) and then adds PKCS#7 padding, so
    // n bytes become (n / 16 + 2) * 16. Decrypting removes the PKCS#7 padding only; the
    // sender's zero bytes stay. Nothing on failure.
    static std::optional<std::string> aesCrypt(eAesDirection direction, std::string_view data,
                                               std::string_view key, std::string_view iv);
};

// Standard base64 with "=" padding, a CR LF after every 64 characters and after the last line
// ("" for no bytes).
std::string base64Encode(std::string_view bytes);
// Decodes base64 with or without line breaks; "" when the text does not decode.
std::string base64Decode(std::string_view text);

// Checks an RSA PKCS#1 v1.5 signature over the SHA-256 digest of message (up to its first
// zero byte); signatureBase64 holds the signature most significant byte first. The key is
// the service public key in use (see service_public_key.h) unless publicKeyPem is given.
// Returns 0 when the signature holds, -1 otherwise.
int verifySignature(std::string_view message, std::string_view signatureBase64);
int verifySignature(std::string_view message, std::string_view signatureBase64,
                    std::string_view publicKeyPem);

}  // namespace CV
