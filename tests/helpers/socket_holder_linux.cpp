// A program that is not the service but listens on a socket: it takes the path given as its
// one argument (the folder is made mode 0700 when missing), accepts connections and closes
// them at once, until SIGTERM or SIGINT. The repair tests put it where the service's socket
// belongs.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <socket path>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path path = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
    sockaddr_un addr{};
    if (path.string().size() >= sizeof(addr.sun_path))
        return 1;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0) {
        std::perror("socket");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    // Signals end the accept loop: accept fails with EINTR once one arrives.
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0)
            break;
        ::close(c);
    }
    ::close(fd);
    ::unlink(path.c_str());
    return 0;
}
