/*
 * Encodes bytes to base64 and decodes it back, three bytes to four characters, in one pass over
 * the input. The decoder is strict. It refuses a length that is not a multiple of four, characters
 * outside the alphabet, padding anywhere but the last one or two places of the final group, and
 * padding whose spare bits are not zero, so each byte string has exactly one accepted text.
 */
#include "korrin/kr_base64.h"

#include <cstdint>

namespace KR_2_2 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one alphabet character to its 6-bit value (0 to 63); -1 for anything else, '=' included, so
// the caller decides where padding may stand.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string base64Encode(std::string_view in) {
    std::string out;
    // Four characters per started group of three bytes: 5 input bytes reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Whole groups only; i + 2 < size stops with one or two bytes left over for the padded tail
    // below.
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t v =
            (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left gives two characters and "==", two bytes give three characters and "=": "M"
    // (0x4D) becomes "TQ==".
    if (i < in.size()) {
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        if (i + 1 < in.size())
            v |= std::uint8_t(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is padding only in the final group's third or fourth place; anywhere else it
            // reaches valueOf and fails.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // data after padding
            v[k] = valueOf(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        // Bits below the last whole byte must be zero (one text per byte string).
        if ((padding == 2 && (v[1] & 0xf) != 0) || (padding == 1 && (v[2] & 0x3) != 0))
            return std::nullopt;
        // Padding places hold 0, so the unused low bytes of n are simply not appended below.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += char((n >> 16) & 0xff);
        if (padding < 2)
            out += char((n >> 8) & 0xff);
        if (padding < 1)
            out += char(n & 0xff);
    }
    return out;
}

}  // namespace KR_2_2
