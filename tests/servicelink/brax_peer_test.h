// A test fixture with a stand-in service: a temporary HOME, a BraxTestPeer listening on the
// service socket inside it, the peer's public key configured as the service's, and no session
// token before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "servicelink/brax_session.h"
#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

namespace tolva::test {

class BraxPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CV::setCurrentSessionToken("");
        peer_ = std::make_unique<BraxTestPeer>();
        peer_->writePublicKey(home_.path() / "peer.pem");
        home_.setEnv("TOLVA_SERVICE_PUBLIC_KEY", (home_.path() / "peer.pem").string());
    }
    void TearDown() override {
        peer_.reset();
        CV::setCurrentSessionToken("");
    }

    TempHome home_;
    std::unique_ptr<BraxTestPeer> peer_;
};

}  // namespace tolva::test
