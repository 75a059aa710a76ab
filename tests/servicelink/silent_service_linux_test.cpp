// A service that takes connections and never answers: every request of the service link, and
// of the programs built on it, gives up after the request time-out with a clear error
// instead of blocking its caller for ever.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "servicelink/brax_connection.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace {

using CV::BraxConnectionException;
using CV::LocalSocketBraxConnectionPolicy;
using namespace std::chrono_literals;

// Listens on the service's socket and never reads or writes: to a client, a connection is
// made and then nothing happens.
class SilentService {
  public:
    SilentService() {
        const auto path = LocalSocketBraxConnectionPolicy::socketPath("xbx_link");
        std::filesystem::create_directories(path.parent_path());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~SilentService() { ::close(fd_); }

  private:
    int fd_ = -1;
};

TEST(SilentService, ARequestGivesUpAtTheReplyTimeOut) {
    tolva::test::TempHome home;
    SilentService service;
    CV::BraxConnection c;
    LocalSocketBraxConnectionPolicy::Timings t;
    t.replyLimit = 300ms;
    c.setTimings(t);
    c.open();
    const auto start = std::chrono::steady_clock::now();
    try {
        c.send("/brax/v1/products/list", CV::BXSerializableObj(), CV::kBraxActionType);
        FAIL() << "a reply arrived";
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), BraxConnectionException::kRead);
        EXPECT_EQ(e.message(), CV::kMsgReplyTimeout);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(SilentService, TheCommandLineReportsTheTimeOutAndExits) {
    tolva::test::TempHome home;
    home.setEnv(LocalSocketBraxConnectionPolicy::kReplyLimitVariable, "300");
    SilentService service;
    for (const char* command : {"products", "handshake"}) {
        SCOPED_TRACE(command);
        tolva::test::LaunchedProgram cli({TOLVA_TEST_CLI_PROGRAM, command}, home.path());
        const auto exit = cli.waitExit(10s);
        ASSERT_TRUE(exit.has_value()) << "still waiting after 10 s";
        EXPECT_EQ(*exit, 1);
        EXPECT_NE(cli.standardError().find(CV::kMsgReplyTimeout), std::string::npos)
            << cli.standardError();
    }
}

}  // namespace
