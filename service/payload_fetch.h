// The steps of getting a release's payload onto the disk: download (libcurl; "file://",
// "http://" and "https://" only), MD5 check and unpacking (tar, started with argv).
//
// Stateless functions, called on an install task's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tolva::service {

struct DownloadResult {
    bool ok = false;
    bool cancelled = false;
    std::string error;  // why it failed
};

// received/total in bytes (total 0 when unknown). Returns false to stop the transfer.
using DownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// Downloads url into target (created or truncated). bytesPerSecond > 0 paces the transfer.
// cancel is polled while it runs.
DownloadResult downloadFile(const std::string& url, const std::filesystem::path& target,
                            std::uint64_t bytesPerSecond, const std::atomic<bool>& cancel,
                            const DownloadProgress& progress);

// Lower-case hexadecimal MD5 of the file; empty when it cannot be read.
std::string md5OfFile(const std::filesystem::path& file);
// Lower-case hex SHA-256 of a file; "" when it cannot be read.
std::string sha256OfFile(const std::filesystem::path& file);

// Unpacks a tar archive (optionally compressed) into folder, which must exist. Members are
// written with the service's own owner and umask. False with the reason in *error.
bool unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                   std::string* error);

}  // namespace tolva::service
