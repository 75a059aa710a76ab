// mimeTypeForExtension: the content type of a file served from disk through a folder
// redirect, by its extension (without the dot, any case). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace KR_2_2 {

// "text/html" for an empty or unknown extension.
std::string mimeTypeForExtension(std::string_view extension);

// The extension of the last segment of a path (text after its last dot), or empty.
std::string_view extensionOf(std::string_view path);

}  // namespace KR_2_2
