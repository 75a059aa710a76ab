// The program as a user meets it: real copies of tolva-app in a temporary HOME.
#include "app/app_startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "platform/known_folders.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolva::test::eventually;
using tolva::test::LaunchedProgram;
using tolva::test::TempHome;

namespace {

constexpr auto kExitLimit = 20s;
const char* const kDeferred = "Deferring Launch URLs since client isn't running yet";
const char* const kStarted = "Starting AppController";

fs::path programPath() {
    // ctest names the build folder; run by hand, the program sits two folders up from this
    // test program (<build>/tests/app).
    const char* dir = std::getenv("TOLVA_BUILD_DIR");
    fs::path build =
        dir ? fs::path(dir) : platform::KnownFolders::executableDir().parent_path().parent_path();
    return build / "app" / "tolva-app";
}

// Everything the copies run in this HOME wrote to their log files.
std::string logText(const fs::path& home) {
    std::string all;
    std::error_code ec;
    fs::path logs = home / ".local/share/Tolva/App Manager/Logs";
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec))
        all += tolva::test::readFile(it->path());
    return all;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::make_unique<TempHome>();
        // No display: message boxes go to standard error, where the tests read them.
        home_->setEnv("DISPLAY", "");
        home_->setEnv("WAYLAND_DISPLAY", "");
        ASSERT_TRUE(fs::exists(programPath())) << programPath();
    }

    std::unique_ptr<LaunchedProgram> launch(const std::vector<std::string>& args,
                                            const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(programPath().string());
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<LaunchedProgram>(argv, home_->path());
    }

    // Starts the first copy and waits until it listens for other copies.
    std::unique_ptr<LaunchedProgram> launchFirst(const std::vector<std::string>& args = {}) {
        size_t before = count(logText(home_->path()), kStarted);
        auto first = launch(args);
        EXPECT_TRUE(eventually([&] {
            return count(logText(home_->path()), kStarted) > before || !first->running();
        })) << "the first copy did not start";
        EXPECT_TRUE(first->running()) << first->standardError();
        return first;
    }

    std::string log() const { return logText(home_->path()); }

    std::unique_ptr<TempHome> home_;
};

}  // namespace

TEST_F(Startup, ASecondCopyHandsItsUrlToTheFirstAndExitsWith255) {
    auto first = launchFirst();
    const std::string url2083 = "tlapp://localhost/install?id=" + std::string(2083 - 29, 'a');
    const std::string url2084 = url2083 + "b";
    ASSERT_EQ(url2083.size(), 2083u);

    // The second copy says what it did.
    const std::string kHanded = "tolva-app: link handed to the running copy\n";
    const std::string kForward = "tolva-app: already running: brought its window forward\n";
    struct Case {
        std::vector<std::string> args;
        std::string firstLogs;  // what the first copy logged before the second one ended
        std::string secondError;
    } cases[] = {
        {{"tlapp://localhost/open?source=x"}, "(31 bytes)", kHanded},
        {{"TLAPP://LOCALHOST/OPEN?source=Q"}, "(31 bytes)", kHanded},
        {{"--flag", "tlapp://x/open"}, "(21 bytes)", kHanded},
        {{url2083}, "(2083 bytes)", kHanded},
        {{url2084},
         "Another copy asked the application to come forward",
         "Tolva App: Error sending URL request to the Tolva App\n"},
        {{}, "Another copy asked the application to come forward", kForward},
        {{"corvane://localhost/open"},
         "Another copy asked the application to come forward",
         kForward},
    };
    for (const auto& c : cases) {
        std::string label = c.args.empty() ? "(no arguments)" : c.args.back().substr(0, 40);
        size_t logged = log().size();
        auto second = launch(c.args);
        EXPECT_EQ(second->waitExit(kExitLimit), 255) << label;
        // The hand-over is synchronous: the first copy has handled the record by now.
        std::string fresh = log().substr(logged);
        EXPECT_NE(fresh.find(c.firstLogs), std::string::npos) << label << "\n" << fresh;
        bool carriesUrl = c.firstLogs.find("bytes") != std::string::npos;
        EXPECT_EQ(count(fresh, kDeferred), carriesUrl ? 1u : 0u) << label;
        if (carriesUrl) {
            EXPECT_LT(fresh.find(c.firstLogs), fresh.find(kDeferred)) << label;
        }
        EXPECT_EQ(count(fresh, "(2084 bytes)"), 0u);
        EXPECT_EQ(second->standardError(), c.secondError) << label;
        EXPECT_TRUE(first->running()) << label;
    }
}

TEST_F(Startup, TheFirstCopysOwnUrlIsDeferredUntilTheClientRuns) {
    auto first = launchFirst({"TLAPP://localhost/install?id=1"});
    EXPECT_TRUE(eventually([&] { return count(log(), kDeferred) == 1; }));
    // Nothing reaches a link action before the interface reports its start.
    EXPECT_EQ(count(log(), "url has invalid params or is not supported"), 0u);
    EXPECT_TRUE(first->running());
}

TEST_F(Startup, EndingTheRunBySignalExitsWith0AndFreesTheInstance) {
    for (int signal : {SIGTERM, SIGINT}) {
        auto first = launchFirst();
        first->signal(signal);
        EXPECT_EQ(first->waitExit(kExitLimit), 0) << signal << first->standardError();
        EXPECT_TRUE(
            eventually([&] { return count(log(), "Main window destroyed, ending the run") >= 1; }));
    }
    // A new first copy takes over the instance (and the socket left behind).
    auto again = launchFirst();
    auto second = launch({"tlapp://localhost/open"});
    EXPECT_EQ(second->waitExit(kExitLimit), 255);
    EXPECT_NE(log().find("Launch URL handed over by another copy (22 bytes)"), std::string::npos);
    again->signal(SIGTERM);
    EXPECT_EQ(again->waitExit(kExitLimit), 0);
}

TEST_F(Startup, ABrowserThatCannotStartEndsTheRunWithAMessageAndFreesTheInstance) {
    home_->setEnv("TOLVA_CHROMIUM", (home_->path() / "no-such-browser").string());
    auto first = launch({});
    EXPECT_EQ(first->waitExit(kExitLimit), 3) << first->standardError();
    EXPECT_NE(first->standardError().find("The Tolva App could not open its window."),
              std::string::npos)
        << first->standardError();
    EXPECT_NE(log().find("[CRT] app: No window: "), std::string::npos);
    // The instance is free again: the next launch is a first copy, not a hand-over.
    auto next = launch({});
    EXPECT_EQ(next->waitExit(kExitLimit), 3) << next->standardError();
    EXPECT_EQ(count(log(), kStarted), 2u);
}

TEST_F(Startup, ANewerServiceDatabaseStopsEveryCopy) {
    auto first = launchFirst();
    tolva::test::writeFile(home_->path() / "common/Tolva/.service/products.db", "");
    const std::string message =
        "Tolva App: This version of the Tolva App is no longer compatible with the installed "
        "products. Please update your version of the Tolva App.\n";
    size_t logged = log().size();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"tlapp://localhost/open"}}) {
        auto copy = launch(args);
        EXPECT_EQ(copy->waitExit(kExitLimit), 255);
        EXPECT_EQ(copy->standardError(), message);
    }
    // The running copy heard nothing from them.
    EXPECT_EQ(log().substr(logged).find("another copy"), std::string::npos);
    first->signal(SIGTERM);
    EXPECT_EQ(first->waitExit(kExitLimit), 0);

    // Alone, the program does not run either.
    auto alone = launch({});
    EXPECT_EQ(alone->waitExit(kExitLimit), 255);
    EXPECT_EQ(alone->standardError(), message);
}

TEST_F(Startup, SeparateRuntimeFoldersHoldSeparateCopies) {
    // Stands for two sessions of the same account: each runtime folder holds its own lock and
    // socket, so each gets a running copy.
    auto first = launchFirst();
    TempHome other;
    other.setEnv("DISPLAY", "");
    auto otherFirst = std::make_unique<LaunchedProgram>(
        std::vector<std::string>{programPath().string()}, other.path());
    EXPECT_TRUE(eventually([&] { return count(logText(other.path()), kStarted) == 1; }));
    EXPECT_TRUE(otherFirst->running());
    EXPECT_TRUE(first->running());
    otherFirst->signal(SIGTERM);
    EXPECT_EQ(otherFirst->waitExit(kExitLimit), 0);
}

TEST_F(Startup, TwoUsersEachGetTheirOwnRunningCopy) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run a copy as a second user";
    auto mine = launchFirst();

    // The second user ("nobody", uid 65534) with a HOME and runtime folder of its own.
    TempHome theirs;
    theirs.setEnv("DISPLAY", "");
    for (const fs::path& p : {theirs.path(), theirs.path() / "run"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = asNobody;
        argv.push_back(programPath().string());
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<LaunchedProgram>(argv, theirs.path());
    };
    auto their = run({});
    EXPECT_TRUE(eventually([&] { return count(logText(theirs.path()), kStarted) == 1; }))
        << their->standardError();
    EXPECT_TRUE(their->running());
    EXPECT_TRUE(mine->running());

    // Each user's second copy reaches that user's running copy only.
    const std::string url = "tlapp://localhost/open?source=their-own-copy";
    const std::string handed = "(" + std::to_string(url.size()) + " bytes)";
    auto theirSecond = run({url});
    EXPECT_EQ(theirSecond->waitExit(kExitLimit), 255);
    EXPECT_NE(logText(theirs.path()).find(handed), std::string::npos);
    EXPECT_EQ(log().find(handed), std::string::npos);

    their->signal(SIGTERM);
    EXPECT_EQ(their->waitExit(kExitLimit), 0);
    mine->signal(SIGTERM);
    EXPECT_EQ(mine->waitExit(kExitLimit), 0);
}

TEST_F(Startup, AnAccountWithoutANameCannotStart) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run under a uid without a name";
    // A uid that the password database does not know.
    auto copy =
        launch({}, {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"});
    EXPECT_EQ(copy->waitExit(kExitLimit), 255);
    EXPECT_EQ(copy->standardError(), "invalid username\n");
}
