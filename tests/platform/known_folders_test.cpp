/*
 * Checks how the platform layer picks folders. Per-user data and config folders come from XDG
 * variables, shared and product folders from TOLVA_ variables or fixed defaults, and document
 * folders from xdg-user-dir. It also covers the pipe folder, the running program's own path, the
 * fallback chain for a writable user data folder, and running a program with captured output.
 * TempHome points these variables into a temporary home, so expected paths are built from
 * home.path().
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using tolva::test::TempHome;

TEST(KnownFolders, FollowXdgAndTolvaVariables) {
    TempHome home;
    EXPECT_EQ(platform::KnownFolders::localAppData(), home.path() / ".local/share");
    EXPECT_EQ(platform::KnownFolders::roamingAppData(), home.path() / ".config");
    EXPECT_EQ(platform::KnownFolders::commonData(), home.path() / "common");
    EXPECT_EQ(platform::KnownFolders::productsDir(false), home.path() / "products");
    EXPECT_EQ(platform::KnownFolders::pipeDir(), home.path() / "run/tolva");
    // A relative XDG_DATA_HOME is ignored and the default under home is used.
    home.setEnv("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(platform::KnownFolders::localAppData(), home.path() / ".local/share");
}

TEST(KnownFolders, DefaultsWithoutOverrides) {
    TempHome home;
    ::unsetenv("TOLVA_PIPE_DIR");
    ::unsetenv("TOLVA_PRODUCTS_DIR");
    ::unsetenv("TOLVA_COMMON_DATA_DIR");
    // With the overrides removed, common data and system products use fixed system folders, and
    // per-user products sit under the local data folder.
    EXPECT_EQ(platform::KnownFolders::commonData(), "/var/lib");
    EXPECT_EQ(platform::KnownFolders::productsDir(true), "/opt/tolva");
    EXPECT_EQ(platform::KnownFolders::productsDir(false),
              home.path() / ".local/share/Tolva/Products");
    // Checked only when /run/tolva doesn't exist; the pipe folder then falls back under the test
    // home and is created with mode 0700.
    if (!fs::exists("/run/tolva")) {
        fs::path pipe = platform::KnownFolders::pipeDir();
        EXPECT_EQ(pipe, home.path() / "run/tolva");
        EXPECT_TRUE(fs::is_directory(pipe));
        struct stat st {};
        ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST(KnownFolders, DocumentsComeFromXdgUserDirs) {
    TempHome home;
    tolva::test::writeFile(
        home.path() / ".config/user-dirs.dirs",
        "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    // The XDG entries are resolved only when xdg-user-dir is installed; without it, documents
    // falls back to home/Documents.
    if (platform::programExists("xdg-user-dir")) {
        EXPECT_EQ(platform::KnownFolders::documents(), home.path() / "Papers");
        EXPECT_EQ(platform::KnownFolders::desktop(), home.path() / "Bureau");
    } else {
        EXPECT_EQ(platform::KnownFolders::documents(), home.path() / "Documents");
    }
}

TEST(KnownFolders, ExecutableFolderIsThisProgramsFolder) {
    fs::path exe = platform::KnownFolders::executablePath();
    // This is the test binary's own name, so executablePath names the running program.
    EXPECT_EQ(exe.filename(), "tolva_platform_tests");
    EXPECT_EQ(platform::KnownFolders::executableDir(), exe.parent_path());
}

TEST(UserDataFolder, FirstUsableCandidateWinsAndTheLastResortIsMadeOnce) {
    TempHome home;
    EXPECT_EQ(platform::userDataFolder(), home.path() / ".local/share");
    // A regular file where a folder should be makes a candidate unusable, even for root.
    tolva::test::writeFile(home.path() / "blocker", "not a folder");
    home.setEnv("XDG_DATA_HOME", (home.path() / "blocker/data").string());
    // A regular file on the path makes XDG_DATA_HOME unusable, so the config folder is taken next.
    EXPECT_EQ(platform::userDataFolder(), home.path() / ".config");
    home.setEnv("XDG_CONFIG_HOME", (home.path() / "blocker/config").string());
    // With HOME also under the file, every earlier candidate is blocked, and a new folder under
    // TMPDIR is the last resort.
    home.setEnv("HOME", (home.path() / "blocker").string());
    home.setEnv("TMPDIR", (home.path() / "tmp").string());
    fs::path fallback = platform::userDataFolder();
    EXPECT_EQ(fallback.parent_path(), home.path() / "tmp");
    // The fallback is named cvt_ followed by three groups of four hex digits.
    EXPECT_TRUE(std::regex_match(fallback.filename().string(),
                                 std::regex("cvt_[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{4}")))
        << fallback;
    EXPECT_TRUE(fs::is_directory(fallback));
    // A second call returns the same folder instead of making another.
    EXPECT_EQ(platform::userDataFolder(), fallback);
}

TEST(UserDataFolder, WritabilityWalksUpToExistingAncestor) {
    TempHome home;
    // A path that doesn't exist yet is judged by its nearest existing ancestor, here the writable
    // home.
    EXPECT_TRUE(platform::isWritablePath(home.path() / "not/yet/there"));
    tolva::test::writeFile(home.path() / "f", "x");
    EXPECT_TRUE(platform::isWritablePath(home.path() / "f"));
    // Checked only without root rights.
    if (::geteuid() != 0) {
        EXPECT_FALSE(platform::isWritablePath("/proc/1/nope"));
    }
}

TEST(Process, RunAndCaptureUsesArgvWithoutShell) {
    // Arguments reach printf unchanged: "a b" stays one argument and "$(echo no)" is printed as
    // is, because no shell is involved.
    auto r = platform::runAndCapture({"printf", "%s|", "a b", "$(echo no)"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_EQ(r->output, "a b|$(echo no)|");
    // A program that can't be started gives no result, while one that runs and fails gives its
    // exit code.
    EXPECT_FALSE(platform::runAndCapture({"no-such-program-here"}));
    auto failing = platform::runAndCapture({"false"});
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->exitCode, 1);
    // Going past the 100 ms limit also gives no result.
    EXPECT_FALSE(platform::runAndCapture({"sleep", "5"}, std::chrono::milliseconds(100)));
}
