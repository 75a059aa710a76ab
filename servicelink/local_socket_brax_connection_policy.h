// The transport of a service-link connection: a blocking client of the service's local
// stream socket "<pipe dir>/xbx_link". Opening retries a missing (or not yet listening)
// socket every 100 ms for 2000 ms and waits up to 10000 ms while the service's backlog is
// full. Once a request starts (startExchange), its writes and reads share one deadline,
// replyLimit later (15 s, or $TOLVA_SERVICE_REPLY_TIMEOUT_MS), so a service that takes the
// connection and never answers cannot hold the caller, nor the strand it runs on, for ever.
// Owned by one connection object and used by one thread at a time; the socket is closed when
// the object goes away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace CV {

class LocalSocketBraxConnectionPolicy {
  public:
    static constexpr const char* kPipeName = "xbx_link";
    static constexpr std::uint64_t kDefaultReadBufferSize = 262144;

    static constexpr std::chrono::milliseconds kDefaultReplyLimit{15000};
    static constexpr const char* kReplyLimitVariable = "TOLVA_SERVICE_REPLY_TIMEOUT_MS";

    // Time limits of open and of one request. Fixed for the program; tests may shorten them.
    struct Timings {
        std::chrono::milliseconds retryInterval{100};
        std::chrono::milliseconds missingLimit{2000};
        std::chrono::milliseconds busyLimit{10000};
        // From the first byte of a request to the last byte of its reply.
        std::chrono::milliseconds replyLimit = defaultReplyLimit();
    };
    // kDefaultReplyLimit, or the positive number of milliseconds in $kReplyLimitVariable.
    static std::chrono::milliseconds defaultReplyLimit();

    explicit LocalSocketBraxConnectionPolicy(std::string pipeName = kPipeName,
                                             std::uint64_t readBufferSize = kDefaultReadBufferSize);
    ~LocalSocketBraxConnectionPolicy();
    LocalSocketBraxConnectionPolicy(const LocalSocketBraxConnectionPolicy&) = delete;
    LocalSocketBraxConnectionPolicy& operator=(const LocalSocketBraxConnectionPolicy&) = delete;

    // Opens the socket once; later calls do nothing. Throws BraxConnectionException code 2
    // (cannot open) or 9 (read buffer).
    void open();
    bool isConnected() const { return connected_ && fd_ >= 0; }
    void close();

    // Starts the clock of one request: writes and reads fail once replyLimit has passed.
    void startExchange();
    // Whether the last failed write or read failed because the request's time ran out.
    bool timedOut() const { return timedOut_; }
    // One write call; bytes written, or -1.
    long writeOnce(const char* data, std::size_t size);
    // Writes everything (a stream socket may take it in several calls); false on failure.
    bool writeAll(const char* data, std::size_t size);
    // One read of up to the read-buffer size into readBuffer(), retried when interrupted;
    // bytes read, 0 at the end of the stream, -1 on failure. A zero byte is put after them.
    long readSome();
    const char* readBuffer() const { return readBuffer_.get(); }
    std::uint64_t readBufferSize() const { return readBufferSize_; }

    const std::string& pipeName() const { return pipeName_; }
    void setTimings(const Timings& timings) { timings_ = timings; }

    // <pipe dir>/<name>.
    static std::filesystem::path socketPath(const std::string& pipeName);

  private:
    int fd_ = -1;
    std::string pipeName_;
    std::unique_ptr<char[]> readBuffer_;
    std::uint64_t readBufferSize_;
    bool connected_ = false;
    bool bufferAllocated_ = false;
    bool openDone_ = false;
    bool timedOut_ = false;
    Timings timings_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

namespace detail {

// The operating-system half of the policy (linux/local_socket_linux.cpp).
enum class eConnectOutcome { connected, missing, busy, failed };
eConnectOutcome connectLocalSocket(const std::filesystem::path& path, int& fd);
// Returned by writeLocalSocket and readLocalSocket when the deadline passed first.
inline constexpr long kTimedOut = -2;
long writeLocalSocket(int fd, const char* data, std::size_t size,
                      std::chrono::steady_clock::time_point deadline);
long readLocalSocket(int fd, char* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point deadline);
void closeLocalSocket(int fd);

}  // namespace detail

}  // namespace CV
