// The service's analytics sink stays bounded: lines go to the current file until the next
// one would pass the size limit, then the files rotate and the oldest is dropped.
#include "service/analytics_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(AnalyticsSink, FilesRotateAtTheLimitAndTheOldestGoes) {
    tolva::test::TempHome home;
    const fs::path file = home.path() / "analytics.jsonl";
    const tolva::service::AnalyticsSinkLimits limits{100, 2};
    // Lines of 9 characters and a line feed: ten fill a file.
    for (int i = 0; i < 45; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "line-%04d", i);
        ASSERT_TRUE(tolva::service::appendAnalyticsLine(file, line, limits));
        for (const char* suffix : {"", ".1", ".2"}) {
            const fs::path f = file.string() + suffix;
            if (fs::exists(f)) {
                EXPECT_LE(fs::file_size(f), limits.maxBytes) << f;
            }
        }
        EXPECT_FALSE(fs::exists(file.string() + ".3"));
    }
    // 45 lines: 40-44 in the current file, 30-39 in .1, 20-29 in .2; 0-19 are gone.
    const struct {
        const char* suffix;
        int first, count;
    } files[] = {{"", 40, 5}, {".1", 30, 10}, {".2", 20, 10}};
    for (const auto& f : files) {
        const auto lines = linesOf(file.string() + f.suffix);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(f.count)) << f.suffix;
        char first[16];
        std::snprintf(first, sizeof first, "line-%04d", f.first);
        EXPECT_EQ(lines.front(), first) << f.suffix;
    }
}

}  // namespace
