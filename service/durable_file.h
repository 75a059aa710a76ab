// Durable writes of the service's own files: account records, session tokens, the identity
// provider's client and accounts, and the installed products. A file written here is either
// the old one or the whole new one after a crash or power loss, never a part or an empty
// file, because the new text is written beside it, flushed to disk, renamed over it and the
// rename itself flushed. Files that cannot be read are set aside under a new name rather than
// overwritten, so that no one loses what was in them to a guess.
//
// Free functions; safe on any thread for distinct files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolva::service {

// Writes data to file atomically and durably, mode 0600 from the first byte. Throws
// std::runtime_error naming the file on failure (the old file is then untouched).
void writeFileDurably(const std::filesystem::path& file, std::string_view data);

// Flushes one file or folder to disk; false when it cannot be opened or flushed.
bool syncPath(const std::filesystem::path& path);
// Flushes every file and folder of a tree to disk, the folders after what they hold.
bool syncTree(const std::filesystem::path& root);

// Renames file to "<name>.<reason>-<UTC time>" beside it (with a counter when taken) and
// returns the new path; an empty path when the rename failed.
std::filesystem::path setAside(const std::filesystem::path& file, const std::string& reason);

}  // namespace tolva::service
