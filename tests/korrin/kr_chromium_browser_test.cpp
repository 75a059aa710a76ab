/*
 * Tests for launching Chromium. They cover where the user-data folder is placed under
 * XDG_DATA_HOME and the texts of its failures, and the command line built from the options. They
 * also cover how the sandbox, headless and debugging-port choices follow settings and environment
 * variables. The last test drives a real headless browser over the DevTools pipe. TempHome keeps
 * each test's environment and files apart. The live test runs an io_context on its own thread, so
 * replies can be delivered while the test thread waits in devToolsCall.
 */
#include "korrin/kr_chromium_browser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "korrin/kr_chromium_user_folder.h"
#include "tests/korrin/kr_devtools_call.h"
#include "tests/support/temp_home.h"

namespace {

using CV::KrChromiumBrowser;
using CV::KrChromiumUserFolder;

// Exact match only; flags that carry a variable value are checked by prefix instead.
bool hasArg(const std::vector<std::string>& args, const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}

// Default and Web share the product folder and version, and Web adds "-web". Custom puts the given
// name where the product folder was. compute also creates the folder, as the directory check below
// requires.
TEST(KrChromiumUserFolder, FoldersUnderLocalAppData) {
    tolva::test::TempHome home;
    auto base = home.path() / "xdg-data";
    home.setEnv("XDG_DATA_HOME", base.string());
    struct Case {
        KrChromiumUserFolder::Kind kind;
        std::string name;
        std::filesystem::path expected;
    } cases[] = {
        {KrChromiumUserFolder::Kind::Default, "", base / "TolvaKorrin/UserData/2.2"},
        {KrChromiumUserFolder::Kind::Web, "", base / "TolvaKorrin/UserData/2.2-web"},
        {KrChromiumUserFolder::Kind::Custom, "Other", base / "Other/UserData/2.2"},
    };
    for (const auto& c : cases) {
        auto dir = KrChromiumUserFolder::compute(c.kind, c.name);
        EXPECT_EQ(dir, c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    }
}

TEST(KrChromiumUserFolder, FailuresCarryTheirTexts) {
    tolva::test::TempHome home;
    // A plain file where the data folder should be: nothing can be created below it.
    tolva::test::writeFile(home.path() / "blocked", "x");
    home.setEnv("XDG_DATA_HOME", (home.path() / "blocked").string());
    // compute reports failure by throwing KrUserFolderError, whose text the test checks.
    try {
        KrChromiumUserFolder::compute(KrChromiumUserFolder::Kind::Default);
        FAIL() << "no error";
    } catch (const CV::KrUserFolderError& e) {
        EXPECT_STREQ(e.what(), "Can not write to path");
    }
    try {
        // An empty custom name is rejected with its own text.
        KrChromiumUserFolder::custom("");
        FAIL() << "no error";
    } catch (const CV::KrUserFolderError& e) {
        EXPECT_STREQ(e.what(), "Custom Chromium folder name can't be empty");
    }
}

// The first argument is the browser path from TOLVA_CHROMIUM. In headless mode the blank page is a
// plain argument; in window mode it is loaded through --app=.
TEST(KrChromiumBrowser, ArgumentsForHeadlessAndWindow) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_CHROMIUM", "/opt/browser");
    CV::KrChromiumOptions o;
    o.userDataDir = "/data/profile";
    o.headless = true;
    auto a = KrChromiumBrowser::arguments(o);
    EXPECT_EQ(a.front(), "/opt/browser");
    for (const char* flag :
         {"--remote-debugging-pipe", "--headless=new", "--user-data-dir=/data/profile",
          "--window-size=1000,650", "data:text/html,"})
        EXPECT_TRUE(hasArg(a, flag)) << flag;
    // Sandboxed, and no debugging port unless asked for.
    for (const char* flag : {"--no-sandbox", "--test-type"})
        EXPECT_FALSE(hasArg(a, flag)) << flag;
    // rfind at position 0 is a prefix test, so any port value would be caught.
    EXPECT_FALSE(std::any_of(a.begin(), a.end(), [](const std::string& s) {
        return s.rfind("--remote-debugging-port", 0) == 0;
    }));

    o.headless = false;
    o.remoteDebuggingPort = 9333;
    o.noSandbox = true;
    // The same options rebuilt with a window, a debugging port and an explicit no-sandbox setting.
    a = KrChromiumBrowser::arguments(o);
    EXPECT_TRUE(hasArg(a, "--app=data:text/html,"));
    EXPECT_TRUE(hasArg(a, "--remote-debugging-port=9333"));
    EXPECT_TRUE(hasArg(a, "--no-sandbox"));
    EXPECT_FALSE(hasArg(a, "--test-type"));
    EXPECT_FALSE(hasArg(a, "--headless=new"));
}

TEST(KrChromiumBrowser, SandboxIsOffOnlyWhenItMustBeOrIsAskedTo) {
    tolva::test::TempHome home;
    struct {
        const char* env;
        bool setting, root, off;
    } cases[] = {
        {"", false, false, false}, {"0", false, false, false}, {"1", false, false, true},
        {"", true, false, true},   {"", false, true, true},    {"yes", false, false, false},
    };
    // Only the exact value "1" in the variable turns the sandbox off by itself; "0", empty and
    // "yes" leave it on. The setting or running as root turns it off regardless.
    for (const auto& c : cases) {
        home.setEnv("TOLVA_CHROMIUM_NO_SANDBOX", c.env);
        EXPECT_EQ(KrChromiumBrowser::noSandboxWanted(c.setting, c.root), c.off)
            << c.env << " " << c.setting << " " << c.root;
    }
    home.setEnv("TOLVA_CHROMIUM_NO_SANDBOX", "");
    // With the root flag omitted, the effective user ID decides, so under root the sandbox is off.
    EXPECT_EQ(KrChromiumBrowser::noSandboxWanted(false), ::geteuid() == 0);
}

TEST(KrChromiumBrowser, SettingsAndEnvironment) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_BROWSER_HEADLESS", "0");
    home.setEnv("TOLVA_REMOTE_DEBUGGING_PORT", "");
    home.setEnv("DISPLAY", ":0");
    // An explicit headless setting wins. Otherwise, with the variable at "0", a window is used
    // only while DISPLAY or WAYLAND_DISPLAY is non-empty, and "1" forces headless.
    EXPECT_FALSE(KrChromiumBrowser::headlessWanted(false));
    EXPECT_TRUE(KrChromiumBrowser::headlessWanted(true));
    home.setEnv("DISPLAY", "");
    home.setEnv("WAYLAND_DISPLAY", "");
    EXPECT_TRUE(KrChromiumBrowser::headlessWanted(false)) << "no display, no window";
    home.setEnv("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_FALSE(KrChromiumBrowser::headlessWanted(false));
    // An empty variable yields the argument as the port.
    EXPECT_EQ(KrChromiumBrowser::remoteDebuggingPort(0), 0);
    home.setEnv("TOLVA_BROWSER_HEADLESS", "1");
    EXPECT_TRUE(KrChromiumBrowser::headlessWanted(false));
    struct {
        const char* env;
        int expected;
    } ports[] = {{"9222", 9222}, {"abc", 7}, {"0", 7}, {"70000", 7}, {"12x", 7}};
    // Only a whole number within the port range is taken. Zero, letters, trailing characters and
    // 70000 all fall back to the argument, here 7.
    for (const auto& p : ports) {
        home.setEnv("TOLVA_REMOTE_DEBUGGING_PORT", p.env);
        EXPECT_EQ(KrChromiumBrowser::remoteDebuggingPort(7), p.expected) << p.env;
    }
}

// One real headless browser: commands with replies, a protocol error, events, a flattened
// page session, and the browser ending when our pipe closes.
TEST(KrChromiumBrowser, DrivesARealHeadlessBrowser) {
    tolva::test::TempHome home;
    boost::asio::io_context io;
    // The work guard keeps io.run from returning while no handler is pending, so the thread lives
    // until the guard is reset at the end.
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });

    CV::KrChromiumOptions o;
    o.userDataDir = KrChromiumUserFolder::compute(KrChromiumUserFolder::Kind::Default);
    o.headless = true;
    std::promise<std::string> attached;
    // A promise may be set only once, and this flag keeps a repeated attach event from setting it
    // again.
    bool attachedSet = false;
    // The event handler is installed on the client through launch's callback. Events are then seen
    // by the handler, separate from command replies.
    auto browser = KrChromiumBrowser::launch(io, o, [&](CV::KrDevToolsClient& c) {
        c.setEventHandler(
            [&](const std::string& method, const CV::json::Value& params, const std::string&) {
                if (method == "Target.attachedToTarget" && !attachedSet) {
                    attachedSet = true;
                    attached.set_value(CV::json::getString(params, "sessionId"));
                }
            });
    });
    auto& client = browser->client();

    auto call = [&](const std::string& method, const std::string& params,
                    const std::string& session = {}) {
        return kr_test::devToolsCall(*client, method, params, session);
    };

    auto version = call("Browser.getVersion", "{}");
    ASSERT_TRUE(version.first) << version.second;
    EXPECT_NE(version.second.find("product"), std::string::npos);

    // An unknown method gives a failed reply that carries the protocol's error text.
    auto bad = call("No.suchMethod", "{}");
    EXPECT_FALSE(bad.first);
    EXPECT_NE(bad.second.find("wasn't found"), std::string::npos) << bad.second;

    auto targets = call("Target.getTargets", "{}");
    ASSERT_TRUE(targets.first);
    auto doc = CV::json::parse(targets.second);
    std::string pageId;
    // If several page targets exist, the last one listed is used.
    for (const auto& t : CV::json::getArray(doc, "targetInfos").GetArray())
        if (CV::json::getString(t, "type") == "page")
            pageId = CV::json::getString(t, "targetId");
    ASSERT_FALSE(pageId.empty());

    auto attach =
        call("Target.attachToTarget", "{\"targetId\":\"" + pageId + "\",\"flatten\":true}");
    ASSERT_TRUE(attach.first) << attach.second;
    auto f = attached.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::string session = f.get();
    EXPECT_EQ(CV::json::getString(CV::json::parse(attach.second), "sessionId"), session);

    auto eval = call("Runtime.evaluate",
                     "{\"expression\":\"[1,2,3].map(x => x * 2).join('-') + '\\\\u0000'\","
                     "\"returnByValue\":true}",
                     session);
    ASSERT_TRUE(eval.first) << eval.second;
    auto value = CV::json::parse(eval.second);
    EXPECT_EQ(CV::json::getString(CV::json::getObject(value, "result"), "value"),
              std::string("2-4-6") + '\0');

    // stop must see the browser exit with code 0 within 5 seconds. After that, a command fails at
    // once with "pipe closed".
    EXPECT_EQ(browser->stop(std::chrono::seconds(5)), 0);
    auto late = call("Browser.getVersion", "{}");
    EXPECT_FALSE(late.first);
    EXPECT_EQ(late.second, "pipe closed");

    // Releasing the guard lets io.run return so the thread can be joined.
    work.reset();
    ioThread.join();
}

}  // namespace
