// cvdeploy (the service repair) against the real service and against a program that only
// pretends to be it by listening on the service's socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/known_folders.h"
#include "platform/process_control.h"
#include "service/service_paths.h"
#include "servicelink/brax_handshake.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolva::test::ChildProcess;

constexpr auto kLong = 60s;

fs::path serviceSocket() {
    return platform::KnownFolders::pipeDir() / "xbx_link";
}

ChildProcess repair() {
    return ChildProcess({(fs::path(TOLVA_TEST_BUILD_DIR) / "app" / "cvdeploy").string(),
                         "repair=com.corvane.service"},
                        "cvdeploy");
}

TEST(ServiceRepair, RefusesWhenAnotherProgramListensOnTheServiceSocketAndStartsNothing) {
    tolva::test::TempHome home;
    ChildProcess foreign({TOLVA_TEST_SOCKET_HOLDER, serviceSocket().string()}, "foreign");
    ASSERT_TRUE(foreign.waitForOut(
        [](const std::string& out) { return out.find("listening") != std::string::npos; }, kLong));

    ChildProcess cvdeploy = repair();
    EXPECT_EQ(cvdeploy.wait(kLong), 1);
    EXPECT_NE(cvdeploy.err().find("cvdeploy: refused"), std::string::npos) << cvdeploy.err();
    // The foreign program still runs and still holds the socket.
    EXPECT_TRUE(foreign.running());
    EXPECT_EQ(platform::socketPeerProcess(serviceSocket()), foreign.pid());
    // No service was started: a started one makes its log folder before anything else.
    EXPECT_FALSE(fs::exists(tolva::service::ServicePaths::resolve().logDir));
}

TEST(ServiceRepair, RestartsTheServiceBesideItselfAndIgnoresTheEnvironment) {
    tolva::test::TempHome home;
    // Once a way to pick the program: it must no longer be followed.
    home.setEnv("TOLVA_SERVICE_PROGRAM", TOLVA_TEST_SOCKET_HOLDER);
    tolva::test::ServiceProcess service;
    const int before = service.pid();

    ChildProcess cvdeploy = repair();
    ASSERT_EQ(cvdeploy.wait(kLong), 0) << cvdeploy.err();
    const auto after = platform::socketPeerProcess(serviceSocket());
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before);
    EXPECT_EQ(fs::canonical(platform::processExecutable(*after)),
              fs::canonical(TOLVA_TEST_SERVICE_PROGRAM));
    CV::BraxHandshakeResult r;
    EXPECT_EQ(CV::runHandshake(r), 0);
    EXPECT_TRUE(platform::stopProcess(*after, kLong));
}

}  // namespace
