/*
 * Encodes the little-endian message header and collects it incrementally from a byte stream in
 * either its long or short form. feed first gathers the four magic bytes, which fix the form and
 * therefore how many bytes neededSize asks for. It then fills buffer_ up to 16 or 24 bytes and
 * marks the header complete, or stops on an unknown magic until reset. getHeader always returns
 * the long layout: a short header is copied into a zeroed 24-byte array at the long offsets, so
 * fromLongLayout is the only field reader.
 */
#include "foundation/ds_header_decoder.h"

#include <algorithm>
#include <cstring>

namespace CV {
namespace {

std::uint16_t readU16(const std::uint8_t* p) {
    // Low byte first: the bytes 0x34, 0x12 read as 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint64_t readU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Shifts from the highest offset down, so p[0] ends up as the least significant byte.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void writeU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void writeU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Reads 24 bytes without any size check; the caller must supply them.
MessageHeader MessageHeader::fromLongLayout(const std::uint8_t* bytes) {
    MessageHeader h;
    std::memcpy(h.magic.data(), bytes, kMagicSize);
    h.payloadKind = bytes[4];
    h.reserved = bytes[5];
    h.status = readU16(bytes + 6);
    h.connectionId = readU64(bytes + 8);
    h.bodyLength = readU64(bytes + 16);
    return h;
}

std::size_t MessageHeader::encode(std::uint8_t* out) const {
    // An unknown magic writes nothing and returns 0.
    if (!isLong() && !isShort())
        return 0;
    std::memcpy(out, magic.data(), kMagicSize);
    out[4] = payloadKind;
    out[5] = reserved;
    writeU16(out + 6, status);
    if (isShort()) {
        // The short form has no connection id, so connectionId is not written and the length sits
        // at offset 8.
        writeU64(out + 8, bodyLength);
        return kShortSize;
    }
    writeU64(out + 8, connectionId);
    writeU64(out + 16, bodyLength);
    return kLongSize;
}

DSHeaderDecoder::~DSHeaderDecoder() = default;

// While the form is unknown (or invalid) only the 4 magic bytes are asked for, so feed never reads
// past them before the form is decided.
std::size_t DSHeaderDecoder::neededSize() const {
    switch (form_) {
        case kFormLong:
            return MessageHeader::kLongSize;
        case kFormShort:
            return MessageHeader::kShortSize;
        default:
            return MessageHeader::kMagicSize;
    }
}

void DSHeaderDecoder::feed(const std::uint8_t* bytes, std::size_t count, std::size_t& consumed) {
    consumed = 0;
    // Leftover input stays unconsumed for the caller, for example the start of the body that
    // follows the header.
    while (!complete_ && form_ != kFormInvalid && consumed < count) {
        // Example: long form, 10 bytes collected, 30 offered: take = min(14, 30) = 14, and the
        // remaining 16 bytes are left.
        std::size_t take = std::min(neededSize() - collected_, count - consumed);
        std::memcpy(buffer_.data() + collected_, bytes + consumed, take);
        collected_ += take;
        consumed += take;
        // Because take is capped at 4 while the form is unknown, collected_ lands on exactly 4, so
        // this test cannot skip past the magic.
        if (form_ == kFormUnknown && collected_ == MessageHeader::kMagicSize) {
            if (std::equal(buffer_.begin(), buffer_.begin() + 4, MessageHeader::kLongMagic.begin()))
                form_ = kFormLong;
            else if (std::equal(buffer_.begin(), buffer_.begin() + 4,
                                MessageHeader::kShortMagic.begin()))
                form_ = kFormShort;
            else
                form_ = kFormInvalid;
        }
        // After a known magic the loop runs again and collects the rest of the header in the same
        // call.
        if ((form_ == kFormLong || form_ == kFormShort) && collected_ == neededSize())
            complete_ = true;
    }
}

void DSHeaderDecoder::reset() {
    form_ = kFormUnknown;
    // Zeroing keeps the previous header's bytes out of collected().
    buffer_.fill(0);
    collected_ = 0;
    complete_ = false;
}

bool DSHeaderDecoder::getHeader(MessageHeader& out) const {
    if (!complete_)
        return false;
    if (form_ == kFormLong) {
        out = MessageHeader::fromLongLayout(buffer_.data());
        return true;
    }
    // Widen the short form: magic, kind and status stay, the connection id is 0 and the
    // length moves from offset 8 to offset 16.
    std::array<std::uint8_t, MessageHeader::kLongSize> wide{};
    // Offsets 0–7 (magic, kind, reserved, status) are the same in both forms.
    std::memcpy(wide.data(), buffer_.data(), 8);
    // Wide bytes 8–15 stay zero, so the decoded connectionId is 0.
    std::memcpy(wide.data() + 16, buffer_.data() + 8, 8);
    out = MessageHeader::fromLongLayout(wide.data());
    return true;
}

bool DSHeaderDecoder::isComplete() const {
    return complete_;
}

bool DSHeaderDecoder::hasError() const {
    // An invalid magic holds until reset, since feed takes no more bytes after it.
    return form_ == kFormInvalid;
}

DSHeaderDecoder::eForm DSHeaderDecoder::detectForm() const {
    return form_;
}

}  // namespace CV
