// The failure of a service-link request: a category code, a message, the reply status (0 for
// failures raised locally) and, once send has completed it, the reply body. Copyable value.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace CV {

class BraxConnectionException : public std::exception {
  public:
    // Category codes.
    static constexpr std::uint32_t kAuthorization = 1;   // status 401, 403
    static constexpr std::uint32_t kPipe = 2;            // cannot open, no open connection
    static constexpr std::uint32_t kBadRequest = 4;      // status 400
    static constexpr std::uint32_t kSend = 5;            // encryption, short preamble write
    static constexpr std::uint32_t kDecrypt = 6;         // reply does not decrypt
    static constexpr std::uint32_t kNotImplemented = 7;  // status 501
    static constexpr std::uint32_t kServerError = 8;     // status 500
    static constexpr std::uint32_t kAlloc = 9;           // read buffer
    static constexpr std::uint32_t kRead = 10;           // read failure, status 408
    static constexpr std::uint32_t kNotFound = 11;       // status 404
    static constexpr std::uint32_t kUnavailable = 12;    // status 503

    BraxConnectionException(std::uint32_t code, std::string message, std::uint16_t status = 0);

    const char* what() const noexcept override { return what_.c_str(); }
    std::uint32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& body() const { return body_; }
    void setBody(std::string body) { body_ = std::move(body); }
    std::uint16_t status() const { return status_; }

    // The exception for a reply status, or code 0 when the status counts as success: below
    // 400, above 503, and every status in between that has no code of its own (402, 405-407,
    // 409-499, 502).
    static std::uint32_t codeForStatus(std::uint16_t status);

  private:
    std::uint32_t code_;
    std::string message_;
    std::string what_;  // "[" code "]: (" status ") " message
    std::string body_;
    std::uint16_t status_;
};

// Messages raised locally.
inline constexpr const char* kMsgPipeBusyTimeout = "Could not open pipe: 10 second wait timed out.";
inline constexpr const char* kMsgPipeUnhandled =
    "Unhandled error trying to open IPC pipe file handle.";
inline constexpr const char* kMsgPipeTimeout = "Timed out waiting for the IPC pipe file handle.";
inline constexpr const char* kMsgNoConnection = "No valid connection";
inline constexpr const char* kMsgEncryptionFailed = "Encryption failed";
inline constexpr const char* kMsgPreambleNotSent = "Preamble not sent";
inline constexpr const char* kMsgDecryptionFailed = "Decryption failed";
inline constexpr const char* kMsgReadBufferAlloc = "connection read buffer alloc";
inline constexpr const char* kMsgReplyTimeout = "Timed out waiting for the service's reply.";

}  // namespace CV
