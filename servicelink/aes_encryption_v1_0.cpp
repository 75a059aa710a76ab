/*
 * Provides the AES-256-CBC cipher, Base64 coding and RSA SHA-256 signature checks on top of
 * OpenSSL's EVP interface. Each OpenSSL object is held by a unique_ptr with one of the deleters
 * below, so every early return frees what was created. aesCrypt returns nothing on any failure and
 * base64Decode returns an empty string; the signature checks return 0 for a valid signature and -1
 * otherwise. They decode the signature with base64Decode and load a PEM public key, the service's
 * own when none is given.
 */
#include "servicelink/aes_encryption_v1_0.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "servicelink/service_public_key.h"

namespace CV {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct EncodeCtxFree {
    void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Views the characters as the unsigned bytes OpenSSL takes, without copying.
const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> AESEncryption_v1_0::aesCrypt(eAesDirection direction,
                                                        std::string_view data, std::string_view key,
                                                        std::string_view iv) {
    // The key must be exactly kKeySize bytes; an iv may be longer than a block, and the cipher
    // reads only its own IV length from the start of it.
    if (key.size() != kKeySize || iv.size() < kBlockSize)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::nullopt;
    const int enc = direction == eAesDirection::encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytesOf(key), bytesOf(iv), enc) !=
        1) {
        return std::nullopt;
    }
    std::string input(data);
    // For 20 bytes of text, input grows to 32 bytes with 12 zeros and the cipher's padding adds a
    // further block, giving 48 bytes; exactly 32 bytes of text grow to 48 and encrypt to 64.
    if (direction == eAesDirection::encrypt) {
        // Zero-extend to the next whole block before the cipher's own padding: the peer
        // expects at least one zero byte after the text.
        input.resize((data.size() / kBlockSize + 1) * kBlockSize, '\0');
    } else if (input.empty() || input.size() % kBlockSize != 0) {
        // Ciphertext must be a non-empty whole number of blocks; the decrypted text keeps the zero
        // bytes added on encryption, and only the cipher's padding is removed.
        return std::nullopt;
    }
    // Two spare blocks leave room for the padding block that EVP_CipherFinal_ex may write after
    // the update's output.
    std::vector<unsigned char> out(input.size() + 2 * kBlockSize);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, bytesOf(input),
                         static_cast<int>(input.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        ERR_clear_error();  // a bad padding is this message's failure, not the next call's
        return std::nullopt;
    }
    // Only the bytes actually written by the update and final steps are returned.
    return std::string(reinterpret_cast<const char*>(out.data()),
                       static_cast<std::size_t>(written + tail));
}

std::string base64Encode(std::string_view bytes) {
    if (bytes.empty())
        return {};
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL,
    // which the resize below drops; 100 bytes give 136 characters.
    std::string plain(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(plain.data()), bytesOf(bytes),
                                  static_cast<int>(bytes.size()));
    plain.resize(static_cast<std::size_t>(n));
    std::string out;
    out.reserve(plain.size() + 2 * (plain.size() / 64 + 1));
    // Splits into lines of 64 characters, each ending with CRLF, the last one too: 136 characters
    // become lines of 64, 64 and 8.
    for (std::size_t i = 0; i < plain.size(); i += 64) {
        out.append(plain, i, 64);
        out.append("\r\n");
    }
    return out;
}

std::string base64Decode(std::string_view text) {
    // Line breaks are allowed anywhere; anything else outside the alphabet fails.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n')
            continue;
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!alphabet)
            return {};
        compact.push_back(c);
    }
    if (compact.empty() || compact.size() % 4 != 0)
        return {};
    // "=" may only end the text, at most twice.
    const auto pad = compact.find('=');
    // For "QQ==" pad is 2 and passes; for "Q===" pad is 1 and 1 + 2 < 4, so it is rejected; "QQ=Q"
    // fails because a character other than '=' follows the first '='.
    if (pad != std::string::npos &&
        (pad + 2 < compact.size() || compact.find_first_not_of('=', pad) != std::string::npos)) {
        return {};
    }
    std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree> ctx(EVP_ENCODE_CTX_new());
    if (!ctx)
        return {};
    EVP_DecodeInit(ctx.get());
    // Each 4 characters decode to at most 3 bytes; the 3 spare bytes leave room for the final
    // step.
    std::string out(compact.size() / 4 * 3 + 3, '\0');
    int n = 0;
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         bytesOf(compact), static_cast<int>(compact.size())) < 0) {
        return {};
    }
    int tail = 0;
    if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
        return {};
    }
    // Cuts the buffer to the bytes actually decoded by the update and final steps.
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

int verifySignature(std::string_view message, std::string_view signatureBase64) {
    const auto pem = servicePublicKeyPem();
    // Without the service's key the check fails with -1, the same result as a bad signature.
    if (!pem)
        return -1;
    return verifySignature(message, signatureBase64, *pem);
}

namespace {

int verifyWithKey(std::string_view message, std::string_view signatureBase64,
                  std::string_view publicKeyPem) {
    const std::string signature = base64Decode(signatureBase64);
    // An empty or malformed signature text decodes to an empty string and fails here.
    if (signature.empty())
        return -1;
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    if (!bio)
        return -1;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Only an RSA public key is accepted; a PEM holding another key type fails.
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
        return -1;
    const auto zero = message.find('\0');
    // The message is checked only up to its first NUL byte, so anything after it is not covered by
    // the signature.
    if (zero != std::string_view::npos)
        message = message.substr(0, zero);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md)
        return -1;
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return -1;
    const int ok = EVP_DigestVerify(md.get(), bytesOf(signature), signature.size(),
                                    bytesOf(message), message.size());
    // EVP_DigestVerify returns 1 for a match and 0 or a negative value otherwise; every result but
    // 1 becomes -1.
    return ok == 1 ? 0 : -1;
}

}  // namespace

int verifySignature(std::string_view message, std::string_view signatureBase64,
                    std::string_view publicKeyPem) {
    const int result = verifyWithKey(message, signatureBase64, publicKeyPem);
    // A failed check leaves reasons on this thread's OpenSSL error queue; they are not
    // errors of whatever OpenSSL call comes next.
    ERR_clear_error();
    return result;
}

}  // namespace CV
