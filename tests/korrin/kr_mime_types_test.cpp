/*
 * Checks that file extensions map to MIME types regardless of letter case, that unknown or empty
 * extensions give text/html, and that only the text after the last dot of the final path segment
 * counts as the extension.
 */
#include <gtest/gtest.h>

#include "korrin/kr_mime_types.h"

namespace {

TEST(KrMimeTypes, ExtensionsMatchCaseInsensitivelyAndUnknownIsHtml) {
    const std::pair<const char*, const char*> cases[] = {
        {"css", "text/css"},          {"PNG", "image/png"},
        {"Jpeg", "image/jpeg"},       {"js", "application/x-javascript"},
        {"json", "application/json"}, {"less", "text/css"},
        {"mov", "video/quicktime"},   {"mp4", "video/mp4"},
        {"otf", "font/otf"},          {"svg", "image/svg+xml"},
        {"gif", "image/gif"},         {"ttf", "application/x-font-ttf"},
        {"txt", "text/plain"},        {"woff", "font/woff"},
        {"woff2", "font/woff2"},      {"", "text/html"},
        {"exe", "text/html"},         {"jpg", "image/jpeg"},
    };
    for (const auto& [ext, type] : cases)
        EXPECT_EQ(KR_2_2::mimeTypeForExtension(ext), type) << ext;
}

TEST(KrMimeTypes, ExtensionIsTakenFromTheLastSegment) {
    // The dot is in a directory name, not in the last segment, so the extension is empty.
    EXPECT_EQ(KR_2_2::extensionOf("/a/b.c/file"), "");
    EXPECT_EQ(KR_2_2::extensionOf("/a/b/logo.PNG"), "PNG");
    EXPECT_EQ(KR_2_2::extensionOf("archive.tar.gz"), "gz");
}

}  // namespace
