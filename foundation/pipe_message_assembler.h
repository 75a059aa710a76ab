// Cuts the byte stream of one callback-socket connection into messages: a header (see
// ds_header_decoder.h) and a body of the header's length. Bytes that do not start with a
// valid magic are skipped up to the next place where one could start, so one malformed
// message does not take the next one with it. A body ends at its first zero byte (bodies are
// JSON or Base64 text); the bytes after it still count toward the body's length, so the
// stream stays in step.
//
// Owned by one connection and used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/ds_header_decoder.h"

namespace CV {

class PipeMessageAssembler {
  public:
    struct Message {
        MessageHeader header;
        std::string body;
    };

    // Longest body a header may announce; a longer one stops the assembler (tooLong()).
    void setMaxBodyLength(std::uint64_t limit) { maxBodyLength_ = limit; }
    // Adds received bytes.
    void append(const char* data, std::size_t n);
    // Takes the next complete message; false when more bytes are needed, or when the header
    // just decoded announces more than the maximum body length (then tooLong() holds, the
    // header stays available and nothing further is taken until reset()).
    bool next(Message& out);
    // Header decoded, body still incomplete.
    bool readingBody() const { return readingBody_; }
    // The last header decoded announced a body longer than the maximum.
    bool tooLong() const { return tooLong_; }
    // The header of the message being assembled (or refused as too long).
    const MessageHeader& header() const { return header_; }
    // Bytes not yet taken into a message.
    std::size_t buffered() const { return input_.size() - pos_; }
    // Bytes skipped so far because they did not start a valid header.
    std::uint64_t droppedBytes() const { return dropped_; }
    void reset();

  private:
    DSHeaderDecoder decoder_;
    std::string input_;
    std::size_t pos_ = 0;
    bool readingBody_ = false;
    MessageHeader header_;
    std::string body_;
    std::uint64_t received_ = 0;
    bool sawZero_ = false;
    std::uint64_t dropped_ = 0;
    std::uint64_t maxBodyLength_ = UINT64_MAX;
    bool tooLong_ = false;
};

}  // namespace CV
