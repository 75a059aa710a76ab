// A service whose backlog is full: opening waits for it instead of giving up at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/known_folders.h"
#include "servicelink/brax_connection.h"
#include "tests/support/temp_home.h"

namespace {

using CV::BraxConnectionException;
using CV::LocalSocketBraxConnectionPolicy;

// A listener with the smallest backlog and one queued connection filling it.
class FullBacklog {
  public:
    // Listens with backlog 0, then the filler connects and is never accepted, so the next connect
    // finds the queue full; socketPath is computed here, so the test's TempHome must exist first.
    FullBacklog() {
        const auto path = LocalSocketBraxConnectionPolicy::socketPath("xbx_link");
        std::filesystem::create_directories(path.parent_path());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listen_, 0), 0);
        filler_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    // The accepted socket is not closed here; a test that calls acceptOne must call closeAccepted
    // itself.
    ~FullBacklog() {
        ::close(filler_);
        ::close(listen_);
    }
    // Takes the queued connection, making room for one more.
    void acceptOne() { accepted_ = ::accept(listen_, nullptr, nullptr); }
    // Skips the close when accept never ran or failed and accepted_ is still -1.
    void closeAccepted() {
        if (accepted_ >= 0)
            ::close(accepted_);
    }

  private:
    int listen_ = -1;
    int filler_ = -1;
    int accepted_ = -1;
};

TEST(LocalSocketBusy, WaitsWhileTheBacklogIsFullThenConnects) {
    tolva::test::TempHome home;
    FullBacklog service;
    // After 300 ms the helper accepts the filler's connection, freeing the one backlog slot, so
    // open can only succeed by waiting for it.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        service.acceptOne();
    });
    CV::BraxConnection c;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(c.open());
    later.join();
    EXPECT_TRUE(c.isConnected());
    // 250 ms, below the 300 ms sleep, leaves slack for timer granularity while still proving open
    // waited rather than failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    service.closeAccepted();
}

TEST(LocalSocketBusy, GivesUpWhenTheBusyWaitRunsOut) {
    tolva::test::TempHome home;
    FullBacklog service;
    CV::BraxConnection c;
    LocalSocketBraxConnectionPolicy::Timings t;
    // No one ever accepts here, so with busyLimit cut to 300 ms open gives up after that wait.
    t.busyLimit = std::chrono::milliseconds(300);
    c.setTimings(t);
    try {
        c.open();
        FAIL();
    } catch (const BraxConnectionException& e) {
        EXPECT_EQ(e.code(), BraxConnectionException::kPipe);
        // The message is fixed text; it does not reflect the shorter busyLimit set above.
        EXPECT_EQ(e.message(), "Could not open pipe: 10 second wait timed out.");
    }
}

}  // namespace
