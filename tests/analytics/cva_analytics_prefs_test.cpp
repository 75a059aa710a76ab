// The analytics settings file "global.cfg": where it lives, its defaults, the user id that is
// made once and kept, and a file that cannot be read being replaced by the defaults.
#include "analytics/cva_analytics_prefs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using CV::CvaAnalyticsPrefs;

TEST(CvaAnalyticsPrefs, DefaultsAreWrittenAndTheUserIdIsKept) {
    tolva::test::TempHome home;
    const fs::path file = home.path() / ".local/share/Corvane/Analytics/TolvaHostLink/global.cfg";
    EXPECT_EQ(CvaAnalyticsPrefs::defaultPath(), file);
    std::string id;
    {
        CvaAnalyticsPrefs prefs;
        ASSERT_TRUE(fs::exists(file));
        id = prefs.userId();
        EXPECT_TRUE(std::regex_match(
            id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
            << id;
        EXPECT_FALSE(prefs.disabled());
        EXPECT_FALSE(prefs.qaFlagEnabled());
        EXPECT_FALSE(prefs.hasPromptedForPermission());
        EXPECT_EQ(prefs.runCount(), 0);
        prefs.setRunCount(4);
        prefs.setDisabled(true);
    }
    CvaAnalyticsPrefs again;
    EXPECT_EQ(again.userId(), id);
    EXPECT_EQ(again.runCount(), 4);
    EXPECT_TRUE(again.disabled());
    EXPECT_EQ(again.preferenceName(), "global_raw_options");
}

TEST(CvaAnalyticsPrefs, AnUnreadableFileIsReplacedByTheDefaults) {
    const char* contents[] = {"not json at all {",
                              R"({"version":1,"preference":"someone_else","values":[]})",
                              R"({"version":9,"preference":"global_raw_options","values":[]})"};
    for (const char* content : contents) {
        tolva::test::TempHome home;
        const fs::path file = CvaAnalyticsPrefs::defaultPath();
        fs::create_directories(file.parent_path());
        tolva::test::writeFile(file, content);
        CvaAnalyticsPrefs prefs;
        EXPECT_FALSE(prefs.disabled()) << content;
        EXPECT_EQ(prefs.runCount(), 0) << content;
        EXPECT_NE(tolva::test::readFile(file), content);
        CvaAnalyticsPrefs reread;  // the replacement reads back
        EXPECT_EQ(reread.userId(), prefs.userId()) << content;
    }
}

TEST(CvaAnalyticsPrefs, AFolderThatCannotHoldTheFileThrows) {
    tolva::test::TempHome home;
    // The file's place is taken by a folder: neither load nor save can succeed.
    fs::create_directories(CvaAnalyticsPrefs::defaultPath());
    try {
        CvaAnalyticsPrefs prefs;
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "error reading prefs");
    }
}

}  // namespace
