// The reply writer of one local request: every answer of the local request model (pipe
// replies, intercepted web requests, page API messages) goes through a MessageWriter.
//
// Ownership: held through RefPtr by the request and by whatever answers it later (a job, a
// promise continuation); the reply is complete when the last holder lets go or finish() is
// called, as each writer defines. A writer is used by one thread at a time; the handler that
// holds it may hand it to another thread, but not share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace CV {

class MessageWriter {
  public:
    // "No range" marker of the requested and served byte ranges.
    static constexpr std::uint64_t kNoRange = ~std::uint64_t{0};

    virtual ~MessageWriter();

    // The HTTP-like status of the answer (0 = answered normally).
    virtual void setStatus(int code) = 0;
    // Appends bytes to the body; by default through write(std::string).
    virtual void write(const char* bytes, std::size_t n);
    virtual void write(const std::string& text) = 0;
    // True until the answer has gone out.
    virtual bool isOpen() = 0;
    virtual void finish() = 0;
    // Who consumes the answer ("pipe", "kr2", ...).
    virtual std::string consumerId() = 0;
    virtual void setContentType(const std::string& type);
    // Tells the writer that the body is the raw content of a file rather than a text the
    // handler composed; writers that treat both alike ignore it.
    virtual void setFileContent(bool isFile);
    void badRequest() { setStatus(400); }
    // Pushes out what was written so far; writers that send the answer whole ignore it.
    virtual void flush();

    // The byte range the client asked for; false when it asked for none.
    virtual bool requestedRange(std::uint64_t& start, std::uint64_t& end) const;
    // Records the range actually served; ignored unless a range was requested.
    virtual void setContentRange(std::uint64_t start, std::uint64_t end, std::uint64_t total);
    virtual void setRequestedRange(std::uint64_t start, std::uint64_t end);
    // The served range; false when none was recorded.
    virtual bool contentRange(std::uint64_t& start, std::uint64_t& end, std::uint64_t& total) const;

    // Cuts a complete body to the requested range. Takes the status the handler chose and
    // returns the status to send: 0 for the whole body, 206 for a part, 400 for a reversed
    // range, 500 when a different range was already served; other statuses pass through.
    virtual int applyRange(std::string& body, int status);

  protected:
    std::uint64_t rangeStart_ = kNoRange;
    std::uint64_t rangeEnd_ = kNoRange;
    std::uint64_t contentStart_ = kNoRange;
    std::uint64_t contentEnd_ = kNoRange;
    std::uint64_t contentTotal_ = kNoRange;
};

}  // namespace CV
