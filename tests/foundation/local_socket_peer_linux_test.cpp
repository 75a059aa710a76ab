// The peer check of the callback socket, seen from a client of another user. Needs root to
// switch the client to another uid; skipped otherwise.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "foundation/local_socket_ipc_server.h"
#include "foundation/local_socket_msg_writer.h"
#include "tests/foundation/pipe_test_client.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUid = 65534;  // "nobody"

class AnsweringListener : public CV::ServerListener {
  public:
    void onRequest(const CV::RefPtr<CV::ServerRequest>& request) override {
        ++count;
        request->writer()->write(std::string("served"));
    }
    std::atomic<int> count{0};
};

// In a child running as kOtherUid: connect, send one message, and report through the exit
// code what came back: 0 = closed without a byte, 1 = a reply, 2 = could not connect.
int clientAsOtherUser(const std::string& path, const std::string& frame) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0)
            ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(2);
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        ::_exit(n > 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens the path to the socket for everyone, so that only the peer check stands between
// another user and the server.
void openPathToEveryone(const fs::path& socket, const fs::path& home) {
    for (fs::path p = socket.parent_path(); p.string().size() >= home.string().size();
         p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(socket, fs::perms::all);
}

}  // namespace

TEST(LocalSocketPeerCheck, OnlyOwnUserRootAndTheServiceUidAreServed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    struct Case {
        const char* name;
        std::optional<std::uint32_t> serviceUid;
        int expectedExit;
        int expectedRequests;
    } cases[] = {
        {"stranger is refused", std::nullopt, 0, 0},
        {"configured service uid is served", kOtherUid, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolva::test::TempHome home;
        AnsweringListener listener;
        CV::LocalSocketService::Options options;
        options.serviceUid = c.serviceUid;
        CV::LocalSocketIPCServer server("cva_peer", options);
        server.setListener(&listener);
        server.start();
        openPathToEveryone(server.socketPath(), home.path());

        testing::internal::CaptureStdout();
        int exitCode = clientAsOtherUser(
            server.socketPath(), tolva::test::longFrame(tolva::test::pipeMessage("/x", 3, "1")));
        server.stop();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(exitCode, c.expectedExit);
        EXPECT_EQ(listener.count.load(), c.expectedRequests);
        bool refusedLogged =
            out.find("[WRN] Pipe: Refused a client running as uid 65534") != std::string::npos;
        EXPECT_EQ(refusedLogged, c.expectedExit == 0) << out;
    }
}
