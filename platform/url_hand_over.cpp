/*
 * Builds and reads the byte-order-independent wire form of hand-over records. URL records are a
 * fixed 2084-byte, zero-padded buffer. encode writes the kind and length byte by byte, least
 * significant first. parseHeader decodes those 12 bytes for both parse() and the socket listener.
 */
#include "platform/url_hand_over.h"

#include <cstring>

namespace platform {

std::optional<HandOverRecord> UrlHandOver::makeUrlRecord(std::string_view url) {
    // A URL of 2083 bytes still fits with one trailing zero; 2084 bytes are refused.
    if (url.size() >= kUrlRecordBytes)
        return std::nullopt;
    HandOverRecord record;
    record.kind = kUrlRecordKind;
    record.payload.assign(kUrlRecordBytes, '\0');
    std::memcpy(record.payload.data(), url.data(), url.size());
    return record;
}

std::optional<std::string> UrlHandOver::urlFromRecord(const HandOverRecord& record) {
    if (record.kind != kUrlRecordKind || record.payload.size() != kUrlRecordBytes)
        return std::nullopt;
    const char* text = record.payload.data();
    // strnlen stops at the first NUL, so any text after an embedded NUL is dropped.
    return std::string(text, ::strnlen(text, record.payload.size()));
}

std::string UrlHandOver::encode(const HandOverRecord& record) {
    std::string wire(kHeaderBytes, '\0');
    // For example, kind 1 gives bytes 01 00 00 00 00 00 00 00, and length 2084 (0x824) gives 24 08
    // 00 00.
    for (int i = 0; i < 8; ++i)
        wire[i] = static_cast<char>((record.kind >> (8 * i)) & 0xff);
    auto length = static_cast<std::uint32_t>(record.payload.size());
    for (int i = 0; i < 4; ++i)
        wire[8 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    wire += record.payload;
    return wire;
}

UrlHandOver::Header UrlHandOver::parseHeader(const unsigned char (&bytes)[kHeaderBytes]) {
    Header h;
    for (int i = 0; i < 8; ++i)
        h.kind |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    for (int i = 0; i < 4; ++i)
        h.length |= static_cast<std::uint32_t>(bytes[8 + i]) << (8 * i);
    return h;
}

std::optional<HandOverRecord> UrlHandOver::parse(std::string_view wire) {
    if (wire.size() < kHeaderBytes)
        return std::nullopt;
    unsigned char head[kHeaderBytes];
    std::memcpy(head, wire.data(), kHeaderBytes);
    Header h = parseHeader(head);
    // The size must match exactly: a short payload and trailing bytes are both refused.
    if (h.length > kMaxPayloadBytes || wire.size() != kHeaderBytes + h.length)
        return std::nullopt;
    return HandOverRecord{h.kind, std::string(wire.substr(kHeaderBytes))};
}

}  // namespace platform
