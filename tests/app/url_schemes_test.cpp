/*
 * Tests the registration of this program as the handler of two URL schemes. The desktop entry text
 * built for a program path and the merge of scheme defaults into a mimeapps.list text are checked
 * as exact text. The merge is also applied a second time to show its result does not change.
 * registerUrlSchemes is checked against a temporary home: through the files it leaves there and,
 * when xdg-mime is installed, through the handler xdg-mime reports for each scheme.
 */
#include "app/url_schemes.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using tolva::test::readFile;
using tolva::test::TempHome;
using tolva::test::writeFile;

namespace {

// Returns the value of the first line starting with Exec= that follows a newline, or empty when
// there is none; the entry's first line can never match, since no newline comes before it.
std::string execLine(const std::string& entry) {
    size_t at = entry.find("\nExec=");
    if (at == std::string::npos)
        return {};
    // For a last line with no trailing newline, end is npos, so the count wraps to a huge number
    // and substr takes the rest of the text: "\nExec=x" gives "x".
    size_t end = entry.find('\n', at + 1);
    return entry.substr(at + 6, end - at - 6);
}

}  // namespace

TEST(DesktopEntry, StartsTheProgramWithTheLinkAndHandlesBothSchemes) {
    auto entry = CV::desktopEntryText("/opt/tolva/app/tolva-app");
    ASSERT_TRUE(entry.has_value());
    // rfind from position 0 only matches at the start, so this checks that the text begins with
    // the group header.
    EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(entry->find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/tlapp;x-scheme-handler/corvane;\n"),
              std::string::npos);
    // The path is always wrapped in double quotes, and %u stands for the link the program is
    // started with.
    EXPECT_EQ(execLine(*entry), "\"/opt/tolva/app/tolva-app\" %u");
}

TEST(DesktopEntry, PathsAreQuotedSoThatNoCharacterChangesTheCommand) {
    struct Case {
        std::string path;
        std::optional<std::string> exec;
    } cases[] = {
        {"/a b/tolva-app", "\"/a b/tolva-app\" %u"},
        {"/x/100%/app", "\"/x/100%%/app\" %u"},
        {"/x/$HOME/`id`/app", "\"/x/\\\\$HOME/\\\\`id\\\\`/app\" %u"},
        {"/x/\"q\"/app", "\"/x/\\\\\"q\\\\\"/app\" %u"},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\" %u"},
        {"/x/new\nline", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto entry = CV::desktopEntryText(c.path);
        // ASSERT, not EXPECT: a missing entry must not reach the dereference of c.exec below.
        ASSERT_EQ(entry.has_value(), c.exec.has_value()) << c.path;
        if (entry) {
            EXPECT_EQ(execLine(*entry), *c.exec) << c.path;
        }
    }
}

// Four shapes of input: an empty file gets a new group; a file without the group gets it appended
// after a blank line; an existing key is replaced where it stands, and a missing one is added at
// the end of the group, before the blank line that leads to the next group; spaced or repeated
// keys collapse to one line.
TEST(MimeAppsList, DefaultsAreSetWithoutDisturbingOtherLines) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"x-scheme-handler/corvane", "tolva-app.desktop"},
        {"x-scheme-handler/tlapp", "tolva-app.desktop"}};
    struct Case {
        std::string before;
        std::string after;
    } cases[] = {
        {"",
         "[Default Applications]\nx-scheme-handler/corvane=tolva-app.desktop\n"
         "x-scheme-handler/tlapp=tolva-app.desktop\n"},
        {"[Added Associations]\ntext/plain=ed.desktop\n",
         "[Added Associations]\ntext/plain=ed.desktop\n\n[Default Applications]\n"
         "x-scheme-handler/corvane=tolva-app.desktop\nx-scheme-handler/tlapp=tolva-app.desktop\n"},
        {"[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/tlapp=old.desktop\n\n"
         "[Removed Associations]\nimage/png=x.desktop\n",
         "[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/tlapp=tolva-app.desktop\n"
         "x-scheme-handler/corvane=tolva-app.desktop\n\n[Removed "
         "Associations]\nimage/png=x.desktop\n"},
        {"[Default Applications]\nx-scheme-handler/tlapp = a.desktop\nx-scheme-handler/tlapp=b\n",
         "[Default Applications]\nx-scheme-handler/tlapp=tolva-app.desktop\n"
         "x-scheme-handler/corvane=tolva-app.desktop\n"},
    };
    for (const auto& c : cases) {
        std::string after = CV::withDefaultApplications(c.before, keys);
        EXPECT_EQ(after, c.after) << c.before;
        // The result fed back in must come out unchanged, so a repeated registration does not keep
        // growing the file.
        EXPECT_EQ(CV::withDefaultApplications(after, keys), after) << "not stable: " << c.before;
    }
}

// The existing text/plain default must survive. Both scheme handlers must point at
// tolva-app.desktop.
TEST(RegisterUrlSchemes, MakesThisProgramTheUsersHandlerOfTlappLinks) {
    TempHome home;
    writeFile(home.path() / ".config/mimeapps.list",
              "[Default Applications]\ntext/plain=ed.desktop\n");
    CV::registerUrlSchemes("/opt/tolva/tolva-app");
    std::string entry = readFile(home.path() / ".local/share/applications/tolva-app.desktop");
    EXPECT_EQ(execLine(entry), "\"/opt/tolva/tolva-app\" %u");
    std::string list = readFile(home.path() / ".config/mimeapps.list");
    EXPECT_NE(list.find("text/plain=ed.desktop\n"), std::string::npos);
    EXPECT_NE(list.find("x-scheme-handler/corvane=tolva-app.desktop\n"), std::string::npos);

    for (const char* scheme : {"x-scheme-handler/tlapp", "x-scheme-handler/corvane"}) {
        auto r = platform::runAndCapture({"xdg-mime", "query", "default", scheme});
        // GTEST_SKIP returns from the whole test, so without xdg-mime the second registration
        // below is not checked either.
        if (!r)
            GTEST_SKIP() << "xdg-mime is not installed";
        EXPECT_EQ(r->output, "tolva-app.desktop\n") << scheme;
    }

    // A later start from another place takes the registration along.
    CV::registerUrlSchemes("/home/u/tolva-app");
    entry = readFile(home.path() / ".local/share/applications/tolva-app.desktop");
    EXPECT_EQ(execLine(entry), "\"/home/u/tolva-app\" %u");
}

TEST(RegisterUrlSchemes, UnwritableFoldersAreIgnored) {
    TempHome home;
    // Paths under /proc/self cannot be created, so neither the desktop entry nor the list can be
    // written; registration must still not throw.
    home.setEnv("XDG_DATA_HOME", "/proc/self/none");
    home.setEnv("XDG_CONFIG_HOME", "/proc/self/none");
    EXPECT_NO_THROW(CV::registerUrlSchemes("/opt/tolva/tolva-app"));
}
