// Durable file replacement: write a file and flush it to the disk, then rename it over
// another in one step, so that a crash at any point leaves either the old or the new file
// whole. Thread-safe for distinct paths.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Creates or truncates path, writes content and flushes it to the storage device.
bool writeFileDurably(const std::string& path, std::string_view content);
// Renames from over to (atomically replacing it) and flushes the folder entry.
bool replaceFile(const std::string& from, const std::string& to);

}  // namespace platform
