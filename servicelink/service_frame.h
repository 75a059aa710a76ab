// The frame of the service socket: a 24-byte preamble (magic, payload kind, status,
// connection id, payload length; little-endian) followed by a text payload, and the
// assembler that rebuilds one frame from the pieces a stream socket delivers.
// Plain values; an assembler belongs to one connection and is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace CV {

inline constexpr std::size_t kFramePreambleSize = 24;
inline constexpr char kFrameMagic[] = "AAAA";
inline constexpr std::uint8_t kPayloadKindJson = 4;
inline constexpr std::uint8_t kPayloadKindEncrypted = 10;

struct ServiceFrame {
    std::uint8_t payloadKind = kPayloadKindJson;
    std::uint16_t status = 0;
    std::uint64_t connectionId = 0;
    std::uint64_t payloadLength = 0;

    // The 24 preamble bytes: "AAAA", kind, reserved 0, status, connection id, length.
    std::array<char, kFramePreambleSize> encodePreamble() const;
    // Reads the fields of a preamble. The magic is not checked (replies are read as they come).
    static ServiceFrame decodePreamble(const char* bytes);
};

// Rebuilds one frame from successive reads. The first 24 bytes are the preamble; the bytes
// after it count against the payload length. Each read's payload bytes are appended as text
// up to their first zero byte (payloads are text; a zero never belongs to one), but every
// byte the read carried counts. Bytes beyond the announced length are not part of the frame
// and are dropped.
class ServiceFrameAssembler {
  public:
    // Takes the bytes of one read; returns true once the frame is complete.
    bool feed(std::string_view bytes);
    bool complete() const { return complete_; }
    bool havePreamble() const { return preambleBytes_ == kFramePreambleSize; }
    const ServiceFrame& frame() const { return frame_; }
    const std::string& payload() const { return payload_; }
    std::string takePayload() { return std::move(payload_); }
    // How many more bytes are still expected (the rest of the preamble, or of the payload).
    std::uint64_t expected() const;
    // Bytes that arrived after the frame was complete.
    std::uint64_t dropped() const { return dropped_; }

  private:
    std::array<char, kFramePreambleSize> preamble_{};
    std::size_t preambleBytes_ = 0;
    ServiceFrame frame_;
    std::string payload_;
    std::uint64_t remaining_ = 0;
    std::uint64_t dropped_ = 0;
    bool complete_ = false;
};

}  // namespace CV
