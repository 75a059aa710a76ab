#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/termination_signals.h"

namespace platform {
namespace {

// Written by the handler (write(2) is async-signal-safe), read by the watcher thread.
int gSignalPipe[2] = {-1, -1};

void onSignal(int signalNumber) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signalNumber);
    ssize_t w = ::write(gSignalPipe[1], &b, 1);
    (void)w;
    errno = saved;
}

}  // namespace

bool TerminationSignals::install(Callback callback) {
    if (gSignalPipe[0] >= 0)
        return false;  // installed once per process
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0)
        return false;
    // The thread lives as long as the process; it is never joined.
    std::thread([callback = std::move(callback)] {
        for (;;) {
            unsigned char b = 0;
            ssize_t r = ::read(gSignalPipe[0], &b, 1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return;
            callback(b);
        }
    }).detach();
    return true;
}

}  // namespace platform
