/*
 * Drives the client end of the service's local socket. open allocates the read buffer once, then
 * connects through the detail functions, sleeping while the socket is missing and polling while
 * its backlog is busy. startExchange sets one deadline, which writeOnce, writeAll and readSome all
 * pass to the system calls, and each of them records whether it stopped because that deadline
 * passed.
 */
#include "servicelink/local_socket_brax_connection_policy.h"

#include <cstdlib>
#include <new>
#include <thread>

#include "platform/known_folders.h"
#include "servicelink/brax_connection_exception.h"

namespace CV {

LocalSocketBraxConnectionPolicy::LocalSocketBraxConnectionPolicy(std::string pipeName,
                                                                 std::uint64_t readBufferSize)
    : pipeName_(std::move(pipeName)), readBufferSize_(readBufferSize) {}

LocalSocketBraxConnectionPolicy::~LocalSocketBraxConnectionPolicy() {
    close();
}

std::filesystem::path LocalSocketBraxConnectionPolicy::socketPath(const std::string& pipeName) {
    return platform::KnownFolders::pipeDir() / pipeName;
}

void LocalSocketBraxConnectionPolicy::open() {
    if (openDone_)
        return;
    // The buffer gets one extra byte so that readSome can put a zero after a read that fills it.
    if (!bufferAllocated_) {
        readBuffer_.reset(new (std::nothrow) char[readBufferSize_ + 1]);
        if (!readBuffer_) {
            throw BraxConnectionException(BraxConnectionException::kAlloc, kMsgReadBufferAlloc);
        }
        bufferAllocated_ = true;
    }
    if (connected_) {
        openDone_ = true;
        return;
    }
    std::filesystem::path path;
    // Any std::exception raised while resolving the pipe directory is reported as the same kPipe
    // error as a failed connect.
    try {
        path = socketPath(pipeName_);
    } catch (const std::exception&) {
        throw BraxConnectionException(BraxConnectionException::kPipe, kMsgPipeUnhandled);
    }
    std::chrono::milliseconds waited{0};
    for (;;) {
        int fd = -1;
        auto outcome = detail::connectLocalSocket(path, fd);
        if (outcome == detail::eConnectOutcome::busy) {
            // The service's backlog is full: keep knocking until it takes us or the busy
            // limit passes, as a waiting client of a busy pipe would.
            std::chrono::milliseconds busy{0};
            const std::chrono::milliseconds step{10};
            // With the defaults (a 10 ms step and a 10000 ms busy limit), this makes up to 1000
            // more connect attempts before giving up.
            while (outcome == detail::eConnectOutcome::busy && busy < timings_.busyLimit) {
                std::this_thread::sleep_for(step);
                busy += step;
                outcome = detail::connectLocalSocket(path, fd);
            }
            if (outcome == detail::eConnectOutcome::busy) {
                throw BraxConnectionException(BraxConnectionException::kPipe, kMsgPipeBusyTimeout);
            }
            // Once the backlog has cleared, the wait for a missing socket starts again from zero.
            waited = std::chrono::milliseconds{0};
        }
        if (outcome == detail::eConnectOutcome::connected) {
            fd_ = fd;
            break;
        }
        if (outcome == detail::eConnectOutcome::failed) {
            throw BraxConnectionException(BraxConnectionException::kPipe, kMsgPipeUnhandled);
        }
        // With the defaults (a 100 ms interval and a 2000 ms limit), waited reaches 2000 after the
        // 20th sleep, so the exception is thrown after 21 connect attempts.
        std::this_thread::sleep_for(timings_.retryInterval);
        waited += timings_.retryInterval;
        if (waited >= timings_.missingLimit) {
            throw BraxConnectionException(BraxConnectionException::kPipe, kMsgPipeTimeout);
        }
    }
    connected_ = true;
    openDone_ = true;
}

void LocalSocketBraxConnectionPolicy::close() {
    if (fd_ >= 0)
        detail::closeLocalSocket(fd_);
    // Resetting fd_ makes a second close, and the destructor's close, do nothing.
    fd_ = -1;
    connected_ = false;
}

std::chrono::milliseconds LocalSocketBraxConnectionPolicy::defaultReplyLimit() {
    const std::string text = platform::environment(kReplyLimitVariable);
    char* end = nullptr;
    // For example, "5000" gives 5000 ms, while "5000ms" (parsing stops at 'm'), "0", "-3" and an
    // unset variable all give kDefaultReplyLimit.
    const long long ms = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (ms > 0 && end && *end == '\0')
        return std::chrono::milliseconds(ms);
    return kDefaultReplyLimit;
}

void LocalSocketBraxConnectionPolicy::startExchange() {
    timedOut_ = false;
    // Until the first startExchange, deadline_ is time_point::max, and the waits then poll with no
    // timeout.
    deadline_ = std::chrono::steady_clock::now() + timings_.replyLimit;
}

long LocalSocketBraxConnectionPolicy::writeOnce(const char* data, std::size_t size) {
    const long n = detail::writeLocalSocket(fd_, data, size, deadline_);
    // timedOut_ describes only this call. kTimedOut is folded into -1, so callers must check
    // timedOut() to tell a timeout from other failures.
    timedOut_ = n == detail::kTimedOut;
    return n < 0 ? -1 : n;
}

bool LocalSocketBraxConnectionPolicy::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const long n = writeOnce(data, size);
        // A write that returns 0 bytes also ends the loop, so it cannot spin without making
        // progress.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

long LocalSocketBraxConnectionPolicy::readSome() {
    const long n = detail::readLocalSocket(fd_, readBuffer_.get(),
                                           static_cast<std::size_t>(readBufferSize_), deadline_);
    timedOut_ = n == detail::kTimedOut;
    if (n < 0)
        return -1;
    // n is at most readBufferSize_, so this index always falls inside the buffer of
    // readBufferSize_ + 1 bytes.
    readBuffer_[static_cast<std::size_t>(n)] = '\0';
    return n;
}

}  // namespace CV
