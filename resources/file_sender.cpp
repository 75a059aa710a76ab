/*
 * Maps a file name's extension to a content type and streams a file to a message writer, either
 * whole or as one inclusive byte range. The size limit and the open are both checked before
 * setFileContent and before any byte is written, so a refused file leaves the body empty. The
 * content type is set first, even on the paths that then fail.
 */
#include "resources/file_sender.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <utility>

namespace CV {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kContentTypes = {{
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"css", "text/css"},
    {"less", "text/css"},
    {"js", "application/x-javascript"},
    {"mp4", "video/mp4"},
}};
constexpr std::string_view kUnknownType = "text/plain";

}  // namespace

std::optional<std::string> contentTypeForFile(std::string_view path) {
    // Only '/' counts as a separator. For example, "img/a.png" gives "image/png", "v1.2/readme"
    // gives nothing because its last dot comes before the last slash, and "a.PNG" and "a." give
    // "text/plain".
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return std::nullopt;
    std::string_view extension = path.substr(dot + 1);
    for (const auto& [ext, type] : kContentTypes)
        if (ext == extension)
            return std::string(type);
    return std::string(kUnknownType);
}

HandlerStatus sendFileContent(MessageWriter& writer, const std::string& path, bool fileContent) {
    if (auto type = contentTypeForFile(path))
        writer.setContentType(*type);

    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // When the size cannot be read, the limit check is skipped and the ec test below answers not
    // found.
    if (!ec && size > kMaxSentFileSize)
        return kStatusFailure;

    std::ifstream in(path, std::ios::binary);
    if (ec || !in)
        return kStatusNotFound;
    writer.setFileContent(fileContent);

    char block[kSendFileBlock];
    std::uint64_t start = 0, end = 0;
    if (!writer.requestedRange(start, end)) {
        // The last read usually fails on a partial block, but gcount still holds its bytes, so
        // they are written before the loop ends.
        while (in.read(block, sizeof block) || in.gcount() > 0)
            writer.write(block, static_cast<std::size_t>(in.gcount()));
        return kStatusHandled;
    }

    // Checked before anything is written, so a bad range gets no partial body.
    if (start > end || end >= size)
        return kStatusBadRequest;
    if (start > 0)
        in.seekg(static_cast<std::streamoff>(start));
    // end is inclusive. The range 0-99 of a 1000-byte file sends 100 bytes in one read, while
    // 0-1023 of a larger file takes two reads of 512.
    std::uint64_t left = end - start + 1;
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof block));
        in.read(block, static_cast<std::streamsize>(want));
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            return kStatusBadRequest;  // the file shrank under us
        writer.write(block, got);
        left -= got;
    }
    // The range is recorded only after the whole of it has been written.
    writer.setContentRange(start, end, size);
    return kStatusHandled;
}

}  // namespace CV
