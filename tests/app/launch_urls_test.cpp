/*
 * Table tests for three launch helpers: joining the program's arguments into one text, finding the
 * launch URL in that text, and the per-user instance key. The cases show that argumentText drops
 * the program name, joins the rest with single spaces and trims leading blanks but keeps trailing
 * ones. readLaunchUrls returns the whole text as its only URL once the scheme with its double
 * slash appears, in any letter case.
 */
#include "app/launch_urls.h"

#include <gtest/gtest.h>

#include "app/app_startup.h"

using CV::LaunchUrlList;

// An empty argument adds nothing, so "" then "y" gives "y" and not " y".
TEST(ArgumentText, JoinsTheArgumentsAfterTheProgramName) {
    struct Case {
        std::vector<const char*> argv;
        std::string text;
    } cases[] = {
        {{"tolva-app"}, ""},
        {{"tolva-app", "tlapp://a/b"}, "tlapp://a/b"},
        {{"tolva-app", "one", "two"}, "one two"},
        {{"tolva-app", " \t padded", "x "}, "padded x "},
        {{"tolva-app", "", "y"}, "y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CV::argumentText(static_cast<int>(c.argv.size()), c.argv.data()), c.text);
}

TEST(ReadLaunchUrls, TheWholeTextIsTheUrlWhenTheSchemeOccursInAnyCase) {
    struct Case {
        std::string text;
        LaunchUrlList urls;
    } cases[] = {
        {"", {}},
        {"--verbose", {}},
        {"tlapp:/almost", {}},
        {"tlapp://localhost/open?source=x", {"tlapp://localhost/open?source=x"}},
        {"TLAPP://Localhost/Install?id=AbC", {"TLAPP://Localhost/Install?id=AbC"}},
        {"\"tlapp://localhost/open\"", {"\"tlapp://localhost/open\""}},
        {"first tLaPp://x/install?id=1 last", {"first tLaPp://x/install?id=1 last"}},
        {"corvane://x/open", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CV::readLaunchUrls(c.text), c.urls) << c.text;
}

// Distinct user names must give distinct keys, and a backslash in a domain name becomes an
// underscore.
TEST(InstanceKey, IsThePrefixAndTheUserNameWithoutBackslashes) {
    EXPECT_EQ(CV::buildInstanceKey("alice"), "tl-app-0F8A63E4-3A59-4F24-9589-61DDAF407C53-alice");
    EXPECT_EQ(CV::buildInstanceKey("CORP\\bob"),
              "tl-app-0F8A63E4-3A59-4F24-9589-61DDAF407C53-CORP_bob");
    EXPECT_NE(CV::buildInstanceKey("alice"), CV::buildInstanceKey("bob"));
}
