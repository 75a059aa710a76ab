/*
 * Keeps an OpenSSL private key behind an incomplete Key type, so the header carries no OpenSSL
 * types. The constructor parses PEM text and throws when it finds no key; fromFile and
 * generatePrivateKeyPem only feed or produce that text. sign hashes with SHA-256 and signs with
 * the held key, and publicKeyPem writes out the public half. Both read key_->pkey, so they need a
 * signer that has not been moved from.
 */
#include "servicelink/session_signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "servicelink/aes_encryption_v1_0.h"

namespace CV {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Copies everything written to a memory BIO; BIO_get_mem_data gives both the pointer and the byte
// count.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct SessionSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

SessionSigner::SessionSigner(const std::string& privateKeyPem) : key_(std::make_unique<Key>()) {
    // The memory BIO reads the string in place and is freed when the constructor returns.
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
    key_->pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key_->pkey)
        throw std::runtime_error("SessionSigner: no private key in the text");
}

// Defined here, where Key is complete, because unique_ptr<Key> needs the full type to destroy it.
SessionSigner::~SessionSigner() = default;
SessionSigner::SessionSigner(SessionSigner&&) noexcept = default;
SessionSigner& SessionSigner::operator=(SessionSigner&&) noexcept = default;

SessionSigner SessionSigner::fromFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("SessionSigner: cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return SessionSigner(text.str());
}

std::string SessionSigner::generatePrivateKeyPem(int bits) {
    EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!raw)
        throw std::runtime_error("SessionSigner: RSA key generation failed");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

std::string SessionSigner::sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    std::size_t size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // This first EVP_DigestSign has a null buffer, so it only reports the largest signature size.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &size, bytes, text.size()) != 1) {
        throw std::runtime_error("SessionSigner: signing failed");
    }
    std::string sig(size, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, bytes,
                       text.size()) != 1) {
        throw std::runtime_error("SessionSigner: signing failed");
    }
    // The second call writes the real length into size, and the string is trimmed to it before
    // encoding.
    sig.resize(size);
    return base64Encode(sig);
}

std::string SessionSigner::publicKeyPem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key_->pkey);
    return bioText(bio.get());
}

}  // namespace CV
