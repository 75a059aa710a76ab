// SessionSigner: the service's half of the signed session exchange. It holds an RSA private
// key (PEM) and signs texts with RSA PKCS#1 v1.5 over SHA-256, base64-encoded the way the
// client's verifySignature expects. Also makes fresh key pairs for tests and tools.
//
// Ownership: a plain value owned by the service (or a test peer). The key is immutable after
// construction, so sign() may be called from any thread at the same time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace CV {

class SessionSigner {
  public:
    // Throws std::runtime_error when the text holds no private key.
    explicit SessionSigner(const std::string& privateKeyPem);
    ~SessionSigner();
    SessionSigner(SessionSigner&&) noexcept;
    SessionSigner& operator=(SessionSigner&&) noexcept;

    // Reads the PEM file; throws std::runtime_error when it cannot be read or parsed.
    static SessionSigner fromFile(const std::filesystem::path& file);
    // A new RSA private key of the given size, in PEM form.
    static std::string generatePrivateKeyPem(int bits = 1024);

    // Base64 (client form) of the signature over the bytes of text.
    std::string sign(std::string_view text) const;
    // The public half as a "BEGIN PUBLIC KEY" PEM block.
    std::string publicKeyPem() const;

  private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace CV
