// Answers a request with the bytes of one file: the content type by extension, the 100 MiB
// limit, 512-byte blocks, and a requested byte range. SendFileMessageJob runs it on the
// default pool; it is a plain function so that any worker can use it. Stateless; call it
// on any thread with a writer that thread may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/message_writer.h"
#include "resources/server_resource_handler.h"

namespace CV {

inline constexpr std::uint64_t kMaxSentFileSize = 104857600;  // 100 MiB
inline constexpr std::size_t kSendFileBlock = 512;

// The content type for the file name's extension (text after the last "." that follows the
// last "/"; exact, case-sensitive), "text/plain" for an extension not in the table, and
// nothing when the name has no extension.
std::optional<std::string> contentTypeForFile(std::string_view path);

// Writes the file (or its requested range) to the writer and sets its content type as
// above. Returns 0 when sent, 500 for a file over the limit, 404 when it cannot be opened,
// 400 for a range beyond the end or reversed. The served range is recorded on the writer.
// fileContent is passed to the writer's setFileContent.
HandlerStatus sendFileContent(MessageWriter& writer, const std::string& path,
                              bool fileContent = true);

}  // namespace CV
