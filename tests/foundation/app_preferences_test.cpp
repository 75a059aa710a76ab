/*
 * Tests AppPreferences against a temporary HOME: the four preference stores it writes under the
 * app's data folder, and how it points the Logger it is handed at numbered files, a custom folder
 * or standard output. Port settings and AppResources' lookup of resource folders are also checked.
 * Each test makes its own TempHome, so the stores start empty or hold only the file the test wrote
 * beforehand. Building AppPreferences is what fixes the Logger's default path, so tests read that
 * path right after the constructor.
 */
#include "foundation/app_preferences.h"
#include "foundation/app_resources.h"

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using tolva::test::readFile;
using tolva::test::TempHome;
using tolva::test::writeFile;

namespace {

// The folder under the temporary HOME where every store file and the Logs folder are expected.
fs::path appFolder(const TempHome& home) {
    return home.path() / ".local/share/Tolva/App Manager";
}

// Fresh default strings for each AppPreferences or AppResources built in these tests.
std::shared_ptr<const CV::AppStrings> strings() {
    return std::make_shared<CV::AppStrings>();
}

}  // namespace

// Reading a value from empty stores fills in defaults. flush then writes all four store files,
// each naming its store and holding its default keys.
TEST(AppPreferences, ReadingFromEmptyStoresWritesAllFourFiles) {
    TempHome home;
    CV::Logger logger;
    CV::AppPreferences prefs(strings(), logger);
    EXPECT_TRUE(prefs.rawEventsEnabled());
    prefs.flush();  // defaults filled in by reads are saved together, not one by one
    for (const char* name : {"session.prefs", "client.prefs", "dialog.prefs", "last_paths.prefs"})
        EXPECT_TRUE(fs::exists(appFolder(home) / name)) << name;
    std::string client = readFile(appFolder(home) / "client.prefs");
    EXPECT_NE(client.find("\"client_js\""), std::string::npos);
    EXPECT_NE(client.find("app.raw.events.enabled"), std::string::npos);
    EXPECT_NE(client.find("app.log.out"), std::string::npos);
    EXPECT_NE(readFile(appFolder(home) / "session.prefs").find("app.path.log.custom"),
              std::string::npos);
    EXPECT_NE(readFile(appFolder(home) / "dialog.prefs").find("\"dlg_settings\""),
              std::string::npos);
    EXPECT_NE(readFile(appFolder(home) / "last_paths.prefs").find("\"dir_paths\""),
              std::string::npos);

    // No flush follows this setter, yet a second instance on the same HOME reads false, so the
    // setter saves the value by itself.
    prefs.setRawEventsEnabled(false);
    CV::AppPreferences reread(strings(), logger);
    EXPECT_FALSE(reread.rawEventsEnabled());
}

// Each run takes the next number, 000 to 012, in Logs. After thirteen runs only eleven entries
// remain and 000, given the oldest write time, is among those removed.
TEST(AppPreferences, RunsLogToNumberedFilesInTheLogsFolder) {
    TempHome home;
    fs::path logs = appFolder(home) / "Logs";
    for (int run = 0; run < 13; ++run) {
        CV::Logger logger;
        CV::AppPreferences prefs(strings(), logger);
        char name[64];
        // %03d pads the run number to three digits, so run 7 expects "App Manager app 007.log".
        std::snprintf(name, sizeof name, "App Manager app %03d.log", run);
        EXPECT_EQ(fs::path(logger.defaultPath()), logs / name);
        EXPECT_EQ(prefs.logDirectory(), logs);
        prefs.rawEventsEnabled();  // writes all four stores
        logger.getComponent("app")->info("run " + std::to_string(run));
        // Spread write times so that retention order is unambiguous.
        fs::last_write_time(logs / name,
                            fs::file_time_type::clock::now() - std::chrono::hours(13 - run));
    }
    // Counts every entry in Logs, so anything else created in that folder would change this count
    // of 11.
    size_t count = std::distance(fs::directory_iterator(logs), fs::directory_iterator());
    EXPECT_EQ(count, 11u);
    EXPECT_FALSE(fs::exists(logs / "App Manager app 000.log"));
    EXPECT_NE(readFile(logs / "App Manager app 012.log").find("app: run 12"), std::string::npos);
    // Stores loaded after the file was chosen log their loading into it.
    EXPECT_NE(readFile(logs / "App Manager app 012.log").find("Prefs [dialog|"), std::string::npos);
}

// With app.log.out true in client.prefs, lines go to standard output, each prefixed with its
// component name. The Logger then has no default path and no Logs folder is made.
TEST(AppPreferences, LogToStdoutWritesNoFile) {
    TempHome home;
    writeFile(appFolder(home) / "client.prefs",
              R"({"preference":"client_js","version":1,"values":[
                  {"value":true,"key":"app.log.out","type":"bool"}]})");
    CV::Logger logger;
    testing::internal::CaptureStdout();
    CV::AppPreferences prefs(strings(), logger);
    logger.getComponent("app")->info("to the console");
    logger.getComponent("UI")->info("ui line");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(prefs.logToStdout());
    EXPECT_TRUE(logger.defaultPath().empty());
    EXPECT_FALSE(fs::exists(appFolder(home) / "Logs"));
    EXPECT_NE(out.find("app: to the console"), std::string::npos);
    EXPECT_NE(out.find("UI: ui line"), std::string::npos);
}

// A path stored as app.path.log.custom in session.prefs replaces the Logs folder, and numbering
// starts at 000 in it.
TEST(AppPreferences, CustomLogFolderFromSessionStore) {
    TempHome home;
    fs::path custom = home.path() / "my logs";
    writeFile(appFolder(home) / "session.prefs",
              R"({"preference":"session","version":1,"values":[
                  {"value":")" +
                  custom.string() + R"(","key":"app.path.log.custom","type":"std::string"}]})");
    CV::Logger logger;
    CV::AppPreferences prefs(strings(), logger);
    EXPECT_EQ(prefs.logDirectory(), custom);
    EXPECT_EQ(fs::path(logger.defaultPath()), custom / "App Manager app 000.log");
}

// Ports default to 0 with both servers off. A stored 65536 + 8080 reads back as 8080, so only the
// low 16 bits are kept.
TEST(AppPreferences, SettingsDefaultsAndPortsAreSixteenBit) {
    TempHome home;
    CV::Logger logger;
    CV::AppPreferences prefs(strings(), logger);
    EXPECT_EQ(prefs.httpPort(), 0);
    EXPECT_FALSE(prefs.httpEnabled());
    EXPECT_FALSE(prefs.wsEnabled());
    prefs.clientStore().setInt("app.svr.ws", 65536 + 8080);
    EXPECT_EQ(prefs.wsPort(), 8080);
}

TEST(AppPreferences, DebugContentPathComesFromTheSourceTree) {
    TempHome home;
    CV::Logger logger;
    CV::AppPreferences prefs(strings(), logger);
    fs::path out = "unchanged";
    // With debug true, computeContentPath empties the path rather than leaving it unchanged when
    // no source tree is found.
    prefs.computeContentPath(out, true);
    // The test program does not run from a folder named after the source tree root.
    EXPECT_TRUE(out.empty());
    // findResource looks for resources/<name> under the base folder given to AppResources, and
    // empties its output when that folder does not exist.
    CV::AppResources res(strings(), home.path() / "bin");
    writeFile(home.path() / "bin/resources/html/index.html", "<html>");
    fs::path found;
    EXPECT_TRUE(res.findResource("html", found));
    EXPECT_EQ(found, home.path() / "bin/resources/html");
    EXPECT_FALSE(res.findResource("nothing-here", found));
    EXPECT_TRUE(found.empty());
}
