// When preference stores reach the disk: a store knows whether it holds unsaved changes;
// defaults filled in by reads wait for one save of their stores (a delayed job or flush()),
// while a value that is set is on disk when the setter returns. Real files in a temporary
// HOME; a file that is not rewritten keeps its inode (saves replace the file by renaming).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "foundation/app_preferences.h"
#include "foundation/preferences.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using tolva::test::readFile;
using tolva::test::TempHome;

namespace {

// The file's inode, 0 when there is no file: a save always makes a new one.
ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

fs::path appFolder(const TempHome& home) {
    return home.path() / ".local/share/Tolva/App Manager";
}

const char* const kFiles[] = {"session.prefs", "client.prefs", "dialog.prefs", "last_paths.prefs"};

TEST(PreferenceStore, KnowsWhetherItsChangesAreOnDisk) {
    TempHome home;
    CV::Logger logger;
    const fs::path file = home.path() / "s.prefs";
    CV::Preferences store(file.string(), "s", 1, logger);
    struct Step {
        const char* what;
        std::function<void()> act;
        bool dirty;
        bool rewritten;  // the file was replaced by this step
    } steps[] = {
        {"nothing yet", [] {}, false, false},
        {"default read", [&] { store.getInt("n", 1); }, true, false},
        {"same read again", [&] { store.getInt("n", 2); }, true, false},
        {"saveIfDirty", [&] { EXPECT_TRUE(store.saveIfDirty()); }, false, true},
        {"saveIfDirty, clean", [&] { EXPECT_TRUE(store.saveIfDirty()); }, false, false},
        {"set", [&] { store.setString("t", "x"); }, true, false},
        {"save", [&] { EXPECT_TRUE(store.save()); }, false, true},
        {"erase", [&] { store.setEntry("t", nullptr); }, true, false},
        {"load", [&] { EXPECT_TRUE(store.load()); }, false, false},
        {"read of a loaded key", [&] { store.getString("t", "y"); }, false, false},
    };
    for (const auto& s : steps) {
        const ino_t before = inodeOf(file);
        s.act();
        EXPECT_EQ(store.isDirty(), s.dirty) << s.what;
        EXPECT_EQ(inodeOf(file) != before, s.rewritten) << s.what;
    }
}

TEST(AppPreferenceSaves, DefaultsWaitForOneFlushWhileSetValuesAreSavedAtOnce) {
    TempHome home;
    CV::Logger logger;
    CV::AppPreferences prefs(std::make_shared<CV::AppStrings>(), logger,
                             CV::AppPreferences::kSaveDefaultsOnFlushOnly);
    // Start-up reads defaults from two stores (logging set-up), the program more.
    prefs.rawEventsEnabled();
    prefs.httpPort();
    prefs.dialogStore().getString("dialog.last", "none");
    for (const char* name : kFiles)
        EXPECT_FALSE(fs::exists(appFolder(home) / name)) << name;
    EXPECT_TRUE(prefs.clientStore().isDirty());

    prefs.flush();
    std::map<std::string, ino_t> written;
    for (const char* name : kFiles) {
        written[name] = inodeOf(appFolder(home) / name);
        EXPECT_NE(written[name], 0u) << name;
    }
    const std::string client = readFile(appFolder(home) / "client.prefs");
    for (const char* key : {"app.log.out", "app.raw.events.enabled", "app.svr.http"})
        EXPECT_NE(client.find(key), std::string::npos) << key;
    EXPECT_NE(readFile(appFolder(home) / "session.prefs").find("app.path.log.custom"),
              std::string::npos);
    EXPECT_NE(readFile(appFolder(home) / "dialog.prefs").find("dialog.last"), std::string::npos);

    prefs.flush();  // nothing new: no file is rewritten
    prefs.httpPort();
    for (const char* name : kFiles)
        EXPECT_EQ(inodeOf(appFolder(home) / name), written[name]) << name;

    // A set value is on disk when the setter returns; only its own store is rewritten.
    prefs.setRawEventsEnabled(false);
    EXPECT_NE(inodeOf(appFolder(home) / "client.prefs"), written["client.prefs"]);
    for (const char* name : {"session.prefs", "dialog.prefs", "last_paths.prefs"})
        EXPECT_EQ(inodeOf(appFolder(home) / name), written[name]) << name;
    CV::Preferences reread((appFolder(home) / "client.prefs").string(), "client_js", 1, logger);
    ASSERT_TRUE(reread.load());
    EXPECT_FALSE(reread.getBool("app.raw.events.enabled", CV::Presence::kMustExist, true));
}

TEST(AppPreferenceSaves, TheDelayedSaveWritesDefaultsWithoutAFlush) {
    TempHome home;
    CV::Logger logger;
    CV::AppPreferences prefs(std::make_shared<CV::AppStrings>(), logger,
                             std::chrono::milliseconds(20));
    prefs.lastPathsStore().getString("last.folder", "/tmp");
    const fs::path file = appFolder(home) / "last_paths.prefs";
    // Waits (bounded) for the save job; how soon it runs is not the point.
    for (int i = 0; i < 1000 && readFile(file).find("last.folder") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(readFile(file).find("last.folder"), std::string::npos);
    for (const char* name : kFiles)
        EXPECT_TRUE(fs::exists(appFolder(home) / name)) << name;
}

TEST(AppPreferenceSaves, TheEndSavesWhatIsLeftAndUnreadableFilesAreKeptAside) {
    TempHome home;
    tolva::test::writeFile(appFolder(home) / "dialog.prefs", "{broken");
    CV::Logger logger;
    {
        CV::AppPreferences prefs(std::make_shared<CV::AppStrings>(), logger,
                                 CV::AppPreferences::kSaveDefaultsOnFlushOnly);
        prefs.sessionStore().getInt("session.count", 3);
        EXPECT_EQ(readFile(appFolder(home) / "dialog.prefs"), "{broken");
    }
    EXPECT_NE(readFile(appFolder(home) / "session.prefs").find("session.count"), std::string::npos);
    EXPECT_EQ(readFile(appFolder(home) / "dialog.prefs.unreadable"), "{broken");
    EXPECT_NE(readFile(appFolder(home) / "dialog.prefs").find("dlg_settings"), std::string::npos);
}

}  // namespace
