// The facts that decide how helpers start (who listens on a socket, who owns a folder) read
// from real sockets and folders, and programs started as the user without the elevation
// tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/elevation.h"
#include "tests/platform/listening_socket_linux.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // "nobody"

bool isRoot() {
    return ::geteuid() == 0;
}

TEST(Elevation, OwnershipIsThePathsOwnAndALinkCountsOnlyWithItsTarget) {
    tolva::test::TempHome home;
    const fs::path mine = home.path() / "mine";
    const fs::path theirs = home.path() / "theirs";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    fs::create_directory_symlink(mine, home.path() / "link-to-mine");
    fs::create_directory_symlink(theirs, home.path() / "link-to-theirs");
    fs::create_directory_symlink(mine, home.path() / "their-link-to-mine");
    if (isRoot()) {
        ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::lchown((home.path() / "their-link-to-mine").c_str(), kOtherUser, kOtherUser),
                  0);
    }
    struct Case {
        const char* name;
        bool needsRoot;  // someone else's only when root could give it away
        bool owned;
    } cases[] = {
        {"mine", false, true},           {"link-to-mine", false, true},
        {"missing", false, false},       {"theirs", true, false},
        {"link-to-theirs", true, false}, {"their-link-to-mine", true, false},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !isRoot())
            continue;
        EXPECT_EQ(platform::isOwnedByCurrentUser(home.path() / c.name), c.owned) << c.name;
    }
    EXPECT_FALSE(platform::isOwnedByCurrentUser(""));
}

TEST(Elevation, SocketPeerUserIsTheListenersUser) {
    tolva::test::TempHome home;
    const fs::path socket = home.path() / "s";
    EXPECT_EQ(platform::socketPeerUser(socket), std::nullopt);  // no socket at all
    {
        tolva::test::ListeningSocket mine(socket);
        ASSERT_TRUE(mine.listening());
        EXPECT_EQ(platform::socketPeerUser(socket), ::geteuid());
    }
    EXPECT_EQ(platform::socketPeerUser(socket), std::nullopt);  // nobody listens any more
    if (!isRoot())
        GTEST_SKIP() << "a listener of another user needs root";
    tolva::test::ListeningSocket theirs(socket, kOtherUser);
    ASSERT_TRUE(theirs.listening());
    EXPECT_EQ(platform::socketPeerUser(socket), kOtherUser);
}

TEST(Elevation, OnlyAdministratorRightsOfAnotherUserGoThroughTheElevationTool) {
    const std::vector<std::string> argv{"/usr/bin/true", "a b", "--c"};
    EXPECT_EQ(platform::launchCommand(argv, platform::Privilege::kCurrentUser), argv);
    std::vector<std::string> elevated = argv;
    if (!isRoot())
        elevated.insert(elevated.begin(), "pkexec");
    EXPECT_EQ(platform::launchCommand(argv, platform::Privilege::kAdministrator), elevated);
}

TEST(Elevation, RunProgramAsTheUserStartsTheProgramItself) {
    tolva::test::TempHome home;
    const fs::path out = home.path() / "out";
    const fs::path script = home.path() / "who";
    // Writes its user and what the elevation tool would have changed: pkexec names the
    // calling user in PKEXEC_UID and drops the caller's environment.
    tolva::test::writeFile(script, "#!/bin/sh\nid -u > '" + out.string() +
                                       "'\necho \"${PKEXEC_UID-none} $TOLVA_PIPE_DIR\" >> '" +
                                       out.string() + "'\nexit 4\n");
    ::chmod(script.c_str(), 0755);
    const auto launch = platform::runProgram({script.string()}, platform::Privilege::kCurrentUser);
    ASSERT_GT(launch.pid, 0);
    EXPECT_EQ(platform::waitForExit(launch.pid), 4);
    EXPECT_EQ(tolva::test::readFile(out), std::to_string(::geteuid()) + "\nnone " +
                                              (home.path() / "run/tolva").string() + "\n");

    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        mode_t mode;
        int error;
    } cases[] = {
        {"missing", nullptr, 0, ENOENT},
        {"not-executable", "#!/bin/sh\n", 0644, EACCES},
        {"not-a-program", "text\n", 0755, ENOEXEC},
    };
    for (const auto& c : cases) {
        const fs::path p = home.path() / c.name;
        if (c.content) {
            tolva::test::writeFile(p, c.content);
            ::chmod(p.c_str(), c.mode);
        }
        // Root may read and run anything with an execute bit; the check is still made first.
        for (auto privilege :
             {platform::Privilege::kCurrentUser, platform::Privilege::kAdministrator}) {
            const auto failed = platform::runProgram({p.string()}, privilege);
            EXPECT_EQ(failed.pid, -1) << c.name;
            EXPECT_EQ(failed.error, c.error) << c.name;
        }
    }
}

}  // namespace
