/*
 * Encodes and decodes the fixed frame preamble, and gathers one frame's payload from bytes that
 * arrive in pieces. The layout is the magic at bytes 0 to 3, the kind at byte 4, a zero at byte 5,
 * then status, connection id and payload length in little-endian order at offsets 6, 8 and 16. The
 * assembler first fills the preamble, then counts down payloadLength bytes into the payload, and
 * counts any bytes past the frame as dropped.
 */
#include "servicelink/service_frame.h"

#include <algorithm>
#include <cstring>

namespace CV {

namespace {

template <typename T>
void putLittleEndian(char* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // For example, a uint16_t of 0x1234 is written as 0x34 followed by 0x12.
        out[i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

template <typename T>
T getLittleEndian(const char* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The cast through uint8_t stops a char with its high bit set from sign-extending into the
        // upper bits.
        value |= static_cast<T>(static_cast<std::uint8_t>(in[i])) << (8 * i);
    }
    return value;
}

}  // namespace

std::array<char, kFramePreambleSize> ServiceFrame::encodePreamble() const {
    std::array<char, kFramePreambleSize> out{};
    std::memcpy(out.data(), kFrameMagic, 4);
    out[4] = static_cast<char>(payloadKind);
    out[5] = 0;
    putLittleEndian<std::uint16_t>(out.data() + 6, status);
    putLittleEndian<std::uint64_t>(out.data() + 8, connectionId);
    putLittleEndian<std::uint64_t>(out.data() + 16, payloadLength);
    return out;
}

ServiceFrame ServiceFrame::decodePreamble(const char* bytes) {
    ServiceFrame f;
    // The fields are read at the offsets encodePreamble writes them; the magic and byte 5 are not
    // looked at here.
    f.payloadKind = static_cast<std::uint8_t>(bytes[4]);
    f.status = getLittleEndian<std::uint16_t>(bytes + 6);
    f.connectionId = getLittleEndian<std::uint64_t>(bytes + 8);
    f.payloadLength = getLittleEndian<std::uint64_t>(bytes + 16);
    return f;
}

std::uint64_t ServiceFrameAssembler::expected() const {
    if (complete_)
        return 0;
    if (!havePreamble())
        return kFramePreambleSize - preambleBytes_;
    return remaining_;
}

bool ServiceFrameAssembler::feed(std::string_view bytes) {
    if (complete_) {
        dropped_ += bytes.size();
        return true;
    }
    if (!havePreamble()) {
        // For example, if 10 preamble bytes are already held and 30 bytes arrive, the rest of the
        // preamble is taken from them and the remaining bytes go on to the payload.
        const std::size_t take = std::min(bytes.size(), kFramePreambleSize - preambleBytes_);
        std::memcpy(preamble_.data() + preambleBytes_, bytes.data(), take);
        preambleBytes_ += take;
        bytes.remove_prefix(take);
        if (!havePreamble())
            return false;
        frame_ = ServiceFrame::decodePreamble(preamble_.data());
        remaining_ = frame_.payloadLength;
        // A frame with an empty payload is complete as soon as its preamble is in, and any bytes
        // left over are dropped.
        if (remaining_ == 0) {
            complete_ = true;
            dropped_ += bytes.size();
            return true;
        }
    }
    if (bytes.empty())
        return false;
    std::string_view mine = bytes;
    if (mine.size() > remaining_) {
        dropped_ += mine.size() - remaining_;
        mine = mine.substr(0, static_cast<std::size_t>(remaining_));
    }
    // The text kept stops at the first zero byte of this piece, but remaining_ still counts the
    // whole piece. For example, with 5 bytes remaining, "ab\0cd" appends "ab" and completes the
    // frame.
    const auto zero = mine.find('\0');
    payload_.append(mine.substr(0, zero));
    remaining_ -= mine.size();
    if (remaining_ == 0)
        complete_ = true;
    return complete_;
}

}  // namespace CV
