/*
 * File extensions map to content types through a small fixed table searched in order. A path's
 * extension is taken from its last segment only.
 */
#include "korrin/kr_mime_types.h"

#include <array>
#include <utility>

namespace KR_2_2 {

std::string mimeTypeForExtension(std::string_view extension) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
        {"css", "text/css"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"js", "application/x-javascript"},
        {"json", "application/json"},
        {"less", "text/css"},
        {"mov", "video/quicktime"},
        {"mp4", "video/mp4"},
        {"otf", "font/otf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"gif", "image/gif"},
        {"ttf", "application/x-font-ttf"},
        {"txt", "text/plain"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
    }};
    // Only ASCII A to Z are lowered, so "PNG" matches "png"; other bytes are compared as they are.
    std::string lower(extension);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [ext, type] : kTypes)
        if (ext == lower)
            return std::string(type);
    return "text/html";
}

// Both slash kinds split segments, so "a\\b.d/file" gives "" and "x/pkg.tar.gz" gives "gz"; a
// trailing dot, as in "file.", also gives "".
std::string_view extensionOf(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace KR_2_2
