/*
 * Checks where the service's public key comes from and how signatures are verified with it. The
 * built-in key must match this build's private key file, an environment variable outranks a key
 * file set in code, which outranks the built-in key, and a configured key that cannot be read
 * makes every check fail. verifySignature returns 0 on a match and -1 on any failure.
 */
#include "servicelink/service_public_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "servicelink/aes_encryption_v1_0.h"
#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

namespace {

using tolva::test::BraxTestPeer;
using tolva::test::TempHome;

class ServicePublicKey : public ::testing::Test {
  protected:
    // Undoes any key file set in a test so it does not carry into the next one.
    void TearDown() override { CV::setServicePublicKeyFile({}); }
    TempHome home_;
};

TEST_F(ServicePublicKey, BuiltInKeyIsThePublicHalfOfThisBuildsKeyPair) {
    const std::string pem = CV::builtInServicePublicKeyPem();
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(pem.size(), 272u);  // 271 characters of RSA-1024 SubjectPublicKeyInfo + "\n"

    // The private key path comes from the build; a signer made from it must yield the built-in
    // public PEM and signatures the built-in key accepts.
    std::ifstream in(TOLVA_TEST_SERVICE_PRIVATE_KEY);
    std::stringstream privatePem;
    privatePem << in.rdbuf();
    ASSERT_FALSE(privatePem.str().empty());
    BraxTestPeer signer("signer", privatePem.str());
    EXPECT_EQ(signer.publicKeyPem(), pem);
    EXPECT_EQ(CV::verifySignature("session text", signer.sign("session text")), 0);
}

TEST_F(ServicePublicKey, EnvironmentThenSettingReplaceTheBuiltInKey) {
    BraxTestPeer envPeer("env");
    BraxTestPeer settingPeer("setting");
    envPeer.writePublicKey(home_.path() / "env.pem");
    settingPeer.writePublicKey(home_.path() / "setting.pem");
    const std::string msg = R"({"connectionId":1})";

    // Nothing is configured yet, so the built-in key rejects envPeer's signature.
    EXPECT_EQ(CV::verifySignature(msg, envPeer.sign(msg)), -1);  // built-in key
    CV::setServicePublicKeyFile(home_.path() / "setting.pem");
    EXPECT_EQ(CV::verifySignature(msg, settingPeer.sign(msg)), 0);
    EXPECT_EQ(CV::verifySignature(msg, envPeer.sign(msg)), -1);
    // Once the environment variable is set it wins, even though the setting still names
    // setting.pem.
    home_.setEnv(CV::kServicePublicKeyEnv, (home_.path() / "env.pem").string());
    EXPECT_EQ(CV::verifySignature(msg, envPeer.sign(msg)), 0);
    EXPECT_EQ(CV::verifySignature(msg, settingPeer.sign(msg)), -1);
}

TEST_F(ServicePublicKey, UnreadableConfiguredKeyTrustsNothing) {
    BraxTestPeer signer("signer", "");
    home_.setEnv(CV::kServicePublicKeyEnv, (home_.path() / "missing.pem").string());
    // An unreadable configured key yields no PEM, and verification does not fall back to the
    // built-in key.
    EXPECT_FALSE(CV::servicePublicKeyPem());
    EXPECT_EQ(CV::verifySignature("m", signer.sign("m")), -1);
}

TEST_F(ServicePublicKey, SignatureChecksCoverTextUpToItsFirstZeroByte) {
    BraxTestPeer peer("p");
    const std::string key = peer.publicKeyPem();
    const std::string sig = peer.sign("signed part");
    EXPECT_EQ(CV::verifySignature("signed part", sig, key), 0);
    // 16 bytes: the 11 signed characters, a zero byte and tail; only the part before the zero is
    // checked, so the signature still matches.
    EXPECT_EQ(CV::verifySignature(std::string("signed part\0tail", 16), sig, key), 0);
    EXPECT_EQ(CV::verifySignature("signed parT", sig, key), -1);
    // Malformed base64, a broken PEM and a signature from a different key each return -1 rather
    // than throwing.
    EXPECT_EQ(CV::verifySignature("signed part", "not base64!", key), -1);
    EXPECT_EQ(CV::verifySignature("signed part", sig, "-----BEGIN PUBLIC KEY-----\nxx\n"), -1);
    peer.signWithForeignKey(true);
    EXPECT_EQ(CV::verifySignature("signed part", peer.sign("signed part", true), key), -1);
}

}  // namespace
