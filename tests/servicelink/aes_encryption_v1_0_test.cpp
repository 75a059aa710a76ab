/*
 * Checks the link's AES-256-CBC wrapper and its base64 helpers. Ciphertext is compared with a
 * reference made by OpenSSL directly, with OpenSSL's padding turned off and the link's padding
 * applied by hand, so both the size rule and the exact bytes are pinned down. Further cases cover
 * the fixed IV and rejection of bad keys, IVs and ciphertexts. They also cover CRLF line breaking
 * in base64Encode and which inputs base64Decode accepts.
 */
#include "servicelink/aes_encryption_v1_0.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using CV::AESEncryption_v1_0;
using CV::eAesDirection;

// 32 bytes: 31 and 33 are both refused below.
const std::string kKey(32, '\x11');
// 16 characters, one AES block; a longer IV is cut to these first 16 bytes.
const std::string kIv = "0123456789abcdef";

// AES-256-CBC without any padding of OpenSSL's, as an independent reference.
std::string rawCbc(const std::string& plain, const std::string& key, const std::string& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    // With padding off, the input must already be a multiple of 16; callers pass text already
    // padded the link's way.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Room for the input plus one block of output.
    std::vector<unsigned char> out(plain.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    // n + m is the total written by the update and final calls together.
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n + m));
}

struct SizeCase {
    std::size_t plain;
    std::size_t cipher;
};

class AesSizes : public ::testing::TestWithParam<SizeCase> {};

// n bytes are zero-extended to (n / 16 + 1) * 16 and then get one whole PKCS#7 block.
TEST_P(AesSizes, CiphertextHasTheLinkPaddingAndDecryptsToTextPlusZeros) {
    const std::string plain(GetParam().plain, 'x');
    const auto cipher = AESEncryption_v1_0::aesCrypt(eAesDirection::encrypt, plain, kKey, kIv);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), GetParam().cipher);

    std::string padded = plain;
    // For example, 5 bytes become 16 and 16 bytes become 32: a length already on a block boundary
    // still gains a whole block of zeros.
    padded.resize((plain.size() / 16 + 1) * 16, '\0');
    // Sixteen 0x10 bytes form one full PKCS#7 block.
    padded.append(16, '\x10');
    EXPECT_EQ(*cipher, rawCbc(padded, kKey, kIv));

    const auto back = AESEncryption_v1_0::aesCrypt(eAesDirection::decrypt, *cipher, kKey, kIv);
    ASSERT_TRUE(back);
    // Decryption strips only that last block, so the zeros stay: 5 bytes come back as 16.
    EXPECT_EQ(*back, padded.substr(0, padded.size() - 16));
}

// Each size is (n / 16 + 2) * 16, for example 200 → (12 + 2) * 16 = 224.
INSTANTIATE_TEST_SUITE_P(Link, AesSizes,
                         ::testing::Values(SizeCase{0, 32}, SizeCase{5, 32}, SizeCase{15, 32},
                                           SizeCase{16, 48}, SizeCase{17, 48}, SizeCase{31, 48},
                                           SizeCase{32, 64}, SizeCase{200, 224}));

TEST(AesEncryption, FiveBytesMakeA46ByteBase64Payload) {
    const auto cipher = AESEncryption_v1_0::aesCrypt(eAesDirection::encrypt, "{\"a\"}", kKey, kIv);
    ASSERT_TRUE(cipher);
    const std::string text = CV::base64Encode(*cipher);
    // 32 cipher bytes give ceil(32 / 3) * 4 = 44 base64 characters, then one CRLF.
    EXPECT_EQ(text.size(), 46u);
    EXPECT_EQ(text.substr(44), "\r\n");
}

TEST(AesEncryption, EveryMessageStartsFromTheSameIv) {
    const auto a = AESEncryption_v1_0::aesCrypt(eAesDirection::encrypt, "same", kKey, kIv);
    const auto b = AESEncryption_v1_0::aesCrypt(eAesDirection::encrypt, "same", kKey, kIv);
    // Equal plaintexts give equal ciphertexts, since the IV is the same every time.
    EXPECT_EQ(a, b);
    // Only the first 16 bytes of a longer IV count.
    const auto c =
        AESEncryption_v1_0::aesCrypt(eAesDirection::encrypt, "same", kKey, kIv + "extra");
    EXPECT_EQ(a, c);
}

TEST(AesEncryption, RejectsBadKeysIvsAndCiphertexts) {
    using D = eAesDirection;
    EXPECT_FALSE(AESEncryption_v1_0::aesCrypt(D::encrypt, "x", std::string(31, 'k'), kIv));
    EXPECT_FALSE(AESEncryption_v1_0::aesCrypt(D::encrypt, "x", std::string(33, 'k'), kIv));
    EXPECT_FALSE(AESEncryption_v1_0::aesCrypt(D::encrypt, "x", kKey, kIv.substr(0, 15)));
    // Ciphertext must be a non-empty multiple of 16 bytes.
    EXPECT_FALSE(AESEncryption_v1_0::aesCrypt(D::decrypt, std::string(17, 'c'), kKey, kIv));
    EXPECT_FALSE(AESEncryption_v1_0::aesCrypt(D::decrypt, "", kKey, kIv));
    // A block that does not end in valid padding under this key.
    const std::string bad = rawCbc(std::string(16, '\0'), kKey, kIv);
    // It decrypts to sixteen zero bytes, and a last byte of 0 is no valid PKCS#7 pad length.
    EXPECT_FALSE(AESEncryption_v1_0::aesCrypt(D::decrypt, bad, kKey, kIv));
}

TEST(Base64, EncodesWithCrLfAfterEvery64CharactersAndTheLastLine) {
    EXPECT_EQ(CV::base64Encode(""), "");
    EXPECT_EQ(CV::base64Encode("hello"), "aGVsbG8=\r\n");
    const std::string b48(48, '\xff');
    // 48 bytes are exactly 64 characters: one full line, still followed by CRLF.
    EXPECT_EQ(CV::base64Encode(b48), std::string(64, '/') + "\r\n");
    const std::string b49(49, '\xff');
    // One more byte starts a second line, which is padded and ended with CRLF.
    EXPECT_EQ(CV::base64Encode(b49), std::string(64, '/') + "\r\n/w==\r\n");
}

struct DecodeCase {
    const char* text;
    const char* bytes;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, DecodesOrGivesEmpty) {
    // Any rejected input yields an empty string, so a failure looks the same as decoding empty
    // input.
    EXPECT_EQ(CV::base64Decode(GetParam().text), GetParam().bytes);
}

// Line breaks of either kind are skipped. Empty comes from a length not a multiple of 4, a space
// or other foreign character, too much padding, padding before the last character, or padding
// followed by more data.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    ::testing::Values(DecodeCase{"aGVsbG8=", "hello"}, DecodeCase{"aGVsbG8=\r\n", "hello"},
                      DecodeCase{"aGVs\r\nbG8=\r\n", "hello"}, DecodeCase{"aGVs\nbG8=", "hello"},
                      DecodeCase{"aGk=", "hi"}, DecodeCase{"aGVs", "hel"}, DecodeCase{"", ""},
                      DecodeCase{"aGVsbG8", ""}, DecodeCase{"aGV sbG8=", ""},
                      DecodeCase{"aGVs*G8=", ""}, DecodeCase{"a===", ""}, DecodeCase{"aG=k", ""},
                      DecodeCase{"aGk=aGk=", ""}));

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // Covers NUL and every high byte, and crosses line breaks, since 256 bytes encode to more than
    // one line.
    EXPECT_EQ(CV::base64Decode(CV::base64Encode(all)), all);
}

}  // namespace
