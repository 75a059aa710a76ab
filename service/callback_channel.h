// CallbackChannel: the service's client end of one manager callback socket. It sends one
// request message at a time ("AAAA" header + JSON envelope) and reads the manager's reply to
// it before the next, keeping the connection open between messages and reconnecting after a
// failure.
//
// Ownership: owned by one listener's sender thread in EventStreamHub and used only there.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolva::service {

class CallbackChannel {
  public:
    explicit CallbackChannel(std::filesystem::path socketPath);
    ~CallbackChannel();
    CallbackChannel(const CallbackChannel&) = delete;
    CallbackChannel& operator=(const CallbackChannel&) = delete;

    // Sends the message (header and body as they go on the wire) and waits for the whole
    // reply, each step bounded by timeout. False (and the connection closed) on any failure.
    bool send(std::string_view message, std::chrono::milliseconds timeout);
    void close();

    // The bytes of a plain request message: 24-byte "AAAA" header (kind 4) and the body.
    static std::string frame(std::string_view body);

  private:
    bool connect(std::chrono::milliseconds timeout);

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace tolva::service
