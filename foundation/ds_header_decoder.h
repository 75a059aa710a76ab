// The fixed header in front of every message on the program's callback socket, and the
// incremental decoder that collects it from a byte stream.
//
// Two forms, told apart by their first four bytes (all numbers little-endian):
//   long  (24 bytes): "AAAA", payload kind, reserved, status (2), connection id (8), length (8)
//   short (16 bytes): "KRNC", payload kind, reserved, status (2), length (8)
// A decoded header always has the long layout; a short one is widened (connection id 0).
//
// A decoder belongs to one connection and is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace CV {

struct MessageHeader {
    static constexpr std::size_t kLongSize = 24;
    static constexpr std::size_t kShortSize = 16;
    static constexpr std::size_t kMagicSize = 4;
    static constexpr std::array<std::uint8_t, 4> kLongMagic = {0x41, 0x41, 0x41, 0x41};   // AAAA
    static constexpr std::array<std::uint8_t, 4> kShortMagic = {0x4B, 0x52, 0x4E, 0x43};  // KRNC
    // Payload kinds.
    static constexpr std::uint8_t kPlainJson = 4;
    static constexpr std::uint8_t kEncrypted = 10;  // Base64 text of a ciphertext

    std::array<std::uint8_t, 4> magic{};
    std::uint8_t payloadKind = 0;
    std::uint8_t reserved = 0;
    std::uint16_t status = 0;
    std::uint64_t connectionId = 0;
    std::uint64_t bodyLength = 0;

    bool isLong() const { return magic == kLongMagic; }
    bool isShort() const { return magic == kShortMagic; }

    // Reads the 24-byte long layout.
    static MessageHeader fromLongLayout(const std::uint8_t* bytes);
    // Writes the header in the form its magic names into out (at least 24 bytes); returns the
    // byte count, 0 for a magic that is neither form.
    std::size_t encode(std::uint8_t* out) const;
};

class DSHeaderDecoder {
  public:
    enum eForm : std::uint8_t { kFormUnknown = 0, kFormInvalid = 1, kFormShort = 2, kFormLong = 3 };

    virtual ~DSHeaderDecoder();
    // Takes from bytes what the header still needs: first the four magic bytes, then the
    // rest of the 16 or 24 bytes. Stops at an invalid magic. consumed = bytes taken.
    virtual void feed(const std::uint8_t* bytes, std::size_t count, std::size_t& consumed);
    virtual void reset();
    // The header widened to the long layout; false until it is complete.
    virtual bool getHeader(MessageHeader& out) const;
    virtual bool isComplete() const;
    virtual bool hasError() const;
    virtual eForm detectForm() const;

    // The bytes collected so far (at most 24).
    const std::uint8_t* collected() const { return buffer_.data(); }
    std::size_t collectedCount() const { return collected_; }

  private:
    std::size_t neededSize() const;

    eForm form_ = kFormUnknown;
    std::array<std::uint8_t, MessageHeader::kLongSize> buffer_{};
    std::size_t collected_ = 0;
    bool complete_ = false;
};

}  // namespace CV
