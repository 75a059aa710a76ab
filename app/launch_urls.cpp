/*
 * Joins the program's arguments into one text and decides whether that text is a launch URL;
 * argumentText's result is what readLaunchUrls expects.
 */
#include "app/launch_urls.h"

#include <algorithm>
#include <cctype>

namespace CV {

std::string argumentText(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            text += ' ';
        text += argv[i] ? argv[i] : "";
    }
    size_t start = text.find_first_not_of(" \t");
    // With no arguments, or only blanks and tabs, the text is empty, and readLaunchUrls then
    // returns an empty list.
    return start == std::string::npos ? std::string() : text.substr(start);
}

LaunchUrlList readLaunchUrls(const std::string& argumentText) {
    std::string lower = argumentText;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find(kLaunchUrlScheme) == std::string::npos)
        return {};
    // The scheme test uses the lowered copy, but the list keeps the text as typed.
    return {argumentText};
}

}  // namespace CV
