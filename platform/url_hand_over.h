// Hand-over of a launch URL from a second copy of the program to the copy that already runs
// for the same user.
//
// One connection carries one record: the record kind (8 bytes) and the payload length
// (4 bytes), both little-endian, then the payload. A URL record is kind 1 with a 2084-byte
// payload: the URL as NUL-terminated UTF-8 (at most 2083 bytes of text), the rest zero. The
// receiver answers every record with one byte once it has handled it, so the sender knows
// that the running copy has taken the URL before it exits.
//
// On Linux the channel is the Unix socket <runtime dir>/tolva/handover.sock, mode 0600 in a
// 0700 folder; the receiver also checks the peer's uid (SO_PEERCRED) and closes connections
// of any other user without reading them.
//
// Threads: a Listener runs one thread of its own and calls its handler there, one record at a
// time. send() blocks the calling thread. Neither touches shared state of the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct HandOverRecord {
    std::uint64_t kind = 0;
    std::string payload;
};

class UrlHandOver {
  public:
    static constexpr std::uint64_t kUrlRecordKind = 1;
    static constexpr std::size_t kUrlRecordBytes = 2084;
    static constexpr std::size_t kHeaderBytes = 12;
    // Larger payloads are never read: no record of this program is longer than a URL record.
    static constexpr std::size_t kMaxPayloadBytes = kUrlRecordBytes;

    // The socket of the current user: <runtime dir>/tolva/handover.sock.
    static std::filesystem::path socketPath();

    // A URL record; nothing when the URL does not fit (2084 bytes or more).
    static std::optional<HandOverRecord> makeUrlRecord(std::string_view url);
    // The URL of a record: only kind 1 with exactly 2084 bytes carries one; its text ends at
    // the first NUL (or at the end of the buffer).
    static std::optional<std::string> urlFromRecord(const HandOverRecord& record);

    // Wire form of a record, and its reading. parse() takes a whole record (header and
    // payload) and refuses anything else: short input, trailing bytes, or a payload longer
    // than kMaxPayloadBytes.
    static std::string encode(const HandOverRecord& record);
    struct Header {
        std::uint64_t kind = 0;
        std::uint32_t length = 0;
    };
    static Header parseHeader(const unsigned char (&bytes)[kHeaderBytes]);
    static std::optional<HandOverRecord> parse(std::string_view wire);

    enum class SendResult {
        kDelivered,      // the running copy acknowledged the record
        kNoRunningCopy,  // nobody listens on the socket
        kFailed,         // connected, but the record was not acknowledged
    };
    // Sends one record and waits for its acknowledgement, up to the timeout in all. While the
    // socket is missing or refuses connections it retries every 100 ms within connectWindow
    // (a first copy that has just started may not listen yet).
    static SendResult send(const std::filesystem::path& socket, const HandOverRecord& record,
                           std::chrono::milliseconds connectWindow = std::chrono::seconds(2),
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Receives records on the socket until stopped or destroyed.
    class Listener {
      public:
        // Runs on the listener's thread for each record of an accepted peer; the peer gets its
        // acknowledgement when the handler returns.
        using Handler = std::function<void(const HandOverRecord&)>;
        ~Listener();
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

        // Binds the socket (replacing a stale file left by an earlier copy) and starts the
        // thread. Nothing when the socket cannot be bound; *error then says why.
        static std::unique_ptr<Listener> start(const std::filesystem::path& socket, Handler handler,
                                               std::string* error = nullptr);
        // Stops the thread and removes the socket file. Safe to call more than once.
        void stop();

      private:
        struct Impl;
        explicit Listener(std::unique_ptr<Impl> impl);
        std::unique_ptr<Impl> impl_;
    };
};

}  // namespace platform
