/*
 * Appends a line to a size-bounded file. When the new line would take a non-empty file past its
 * limit, the numbered copies are first shifted up by one and the current file becomes ".1". Rename
 * and remove errors are ignored.
 */
#include "service/analytics_sink.h"

#include <fstream>

namespace tolva::service {

namespace fs = std::filesystem;

namespace {

fs::path rotated(const fs::path& file, int n) {
    return fs::path(file.string() + "." + std::to_string(n));
}

void rotate(const fs::path& file, int keep) {
    std::error_code ec;
    if (keep <= 0) {
        fs::remove(file, ec);
        return;
    }
    fs::remove(rotated(file, keep), ec);
    for (int n = keep - 1; n >= 1; --n)
        if (fs::exists(rotated(file, n), ec))
            fs::rename(rotated(file, n), rotated(file, n + 1), ec);
    fs::rename(file, rotated(file, 1), ec);
}

}  // namespace

bool appendAnalyticsLine(const fs::path& file, const std::string& line,
                         const AnalyticsSinkLimits& limits) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    // With maxBytes 100, a 90-byte file and a 9-byte line, 90+9+1=100 is not over, so there is no
    // rotation. A missing or empty file is never rotated.
    if (!ec && size > 0 && size + line.size() + 1 > limits.maxBytes)
        rotate(file, limits.keep);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << line << '\n';
    return static_cast<bool>(out.flush());
}

}  // namespace tolva::service
