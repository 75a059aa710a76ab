// A local stream socket that accepts connections, for tests that ask who listens on one: in
// this process, or in a child process that changes to another user after binding (so the
// kernel reports that user for it; only root can make one). The socket file is removed
// when the object goes away. Used by one test thread.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace tolva::test {

class ListeningSocket {
  public:
    // Listens at path; as another user (uid and gid) when asUser is given.
    explicit ListeningSocket(const std::filesystem::path& path,
                             std::optional<uid_t> asUser = std::nullopt)
        : path_(path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return;
        if (!asUser) {
            listening_ = ::listen(fd_, 4) == 0;
            return;
        }
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            // Only async-signal-safe calls here: the test process may have threads.
            ::close(ready[0]);
            const char ok = ::setresgid(*asUser, *asUser, *asUser) == 0 &&
                                    ::setresuid(*asUser, *asUser, *asUser) == 0 &&
                                    ::listen(fd_, 4) == 0
                                ? '1'
                                : '0';
            [[maybe_unused]] const auto n = ::write(ready[1], &ok, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        listening_ = child_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~ListeningSocket() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    bool listening() const { return listening_; }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    pid_t child_ = -1;
    bool listening_ = false;
};

}  // namespace tolva::test
