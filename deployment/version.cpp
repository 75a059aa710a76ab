/*
 * Parses dotted version text into Version's four 16-bit parts and prints them back.
 */
#include "deployment/version.h"

#include <array>

namespace CV {
namespace {

std::uint16_t leadingNumber(std::string_view part) {
    std::uint32_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Clamping inside the loop stops a long run of digits from overflowing the 32-bit
        // accumulator.
        if (value > 0xFFFF)
            return 0xFFFF;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Version::Version(std::string_view text) {
    std::array<std::uint16_t, 4> parts{};
    std::size_t index = 0;
    std::size_t start = 0;
    while (index < parts.size()) {
        std::size_t dot = text.find('.', start);
        // When no dot remains, dot - start is huge and substr takes the rest of the text. The loop
        // ends after four parts, so "1.2.3.4.5" drops the 5.
        parts[index++] = leadingNumber(text.substr(start, dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    major_ = parts[0];
    minor_ = parts[1];
    patch_ = parts[2];
    build_ = parts[3];
}

std::string Version::toString() const {
    return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_) +
           "." + std::to_string(build_);
}

}  // namespace CV
