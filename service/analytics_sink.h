// The service's analytics sink: one JSON line per analytics call appended to a file in the
// service's data folder. The file is bounded: before a line would take it past the size
// limit it is rotated ("analytics.jsonl" becomes "analytics.jsonl.1", which becomes ".2", and
// so on up to the number kept; the oldest goes), so a long-lived service never fills the disk.
// Not locked: the caller serialises the appends to one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolva::service {

struct AnalyticsSinkLimits {
    std::uintmax_t maxBytes = 4u << 20;  // per file
    int keep = 3;                        // rotated files kept beside the current one
};

// Appends line and a line feed. False when it could not be written.
bool appendAnalyticsLine(const std::filesystem::path& file, const std::string& line,
                         const AnalyticsSinkLimits& limits = {});

}  // namespace tolva::service
