#include "app/links/url_actions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using CV::makeUrlAction;

// Records what the actions ask for, one line per call.
struct RecordingTarget : CV::UrlActionTarget {
    std::vector<std::string> calls;
    void requestContentInstallation(const std::string& id) override {
        calls.push_back("install " + id);
    }
    void loginOAuth2(const std::string& code, const std::string& state) override {
        calls.push_back("oauth2 code=" + code + " state=" + state);
    }
    void loginExternal(const std::string& query) override { calls.push_back("external " + query); }
    void abortExternalLogin() override { calls.push_back("abortexternal"); }
    void notifyAppOpenRequest(const std::string& source, const std::string& version) override {
        calls.push_back("open " + source + " " + version);
    }
};

// What a link leads to: "" when the factory builds no action, else the target's one call.
std::string outcome(const std::string& link) {
    RecordingTarget target;
    auto action = makeUrlAction(link, target);
    if (!action)
        return "";
    action->run();
    return target.calls.size() == 1 ? target.calls.front()
                                    : "calls: " + std::to_string(target.calls.size());
}

TEST(UrlActions, EachLinkRunsItsActionWithDecodedParameters) {
    const struct {
        const char* link;
        const char* expected;
    } cases[] = {
        {"tlapp://localhost/install?id=sketchpad", "install sketchpad"},
        // The action word is compared in lower case; the host is ignored.
        {"tlapp://anything/INSTALL?id=sketchpad", "install sketchpad"},
        {"tlapp:///Install?id=a", "install a"},
        // One pair of double quotes, as a desktop handler may pass the link.
        {"\"tlapp://localhost/install?id=q\"", "install q"},
        // Percent-encoded parameters arrive decoded; "+" is no space in a link.
        {"tlapp://localhost/install?id=a%2Fb%20c+d", "install a/b c+d"},
        {"tlapp://localhost/identity/v1/tolva?code=c%2B1%3D&state=s%20t",
         "oauth2 code=c+1= state=s t"},
        // Absent code and state arrive empty (the sign-in refuses them).
        {"tlapp://localhost/identity/v1/tolva", "oauth2 code= state="},
        // The browser marker: from its "?" on, the query for the user's browser.
        {"tlapp://localhost/identity/v1/idp?response_type=code&state=S",
         "external ?response_type=code&state=S"},
        {"tlapp://localhost/abortlogin", "abortexternal"},
        {"tlapp://localhost/AbortLogin/extra?x=1", "abortexternal"},
        {"tlapp://localhost/open?source=Sketchpad&version=3.1", "open Sketchpad 3.1"},
        {"tlapp://localhost/open?source=Sketchpad", "open Sketchpad "},
        // A name given twice keeps its first value.
        {"tlapp://localhost/install?id=first&id=second", "install first"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.link), c.expected) << c.link;
}

TEST(UrlActions, LinksWithoutAnActionAreRefused) {
    const char* refused[] = {
        "",
        "https://localhost/install?id=x",
        // The scheme must be written exactly "tlapp://".
        "TLAPP://localhost/install?id=x",
        "Tlapp://localhost/install?id=x",
        "corvane://localhost/install?id=x",
        // The action word in the host position: no path, no action.
        "tlapp://install?id=x",
        "tlapp://install",
        "tlapp://localhost/",
        "tlapp://localhost/uninstall?id=x",
        // The install action needs "id".
        "tlapp://localhost/install",
        "tlapp://localhost/install?ID=x",
        "tlapp://localhost/install?identifier=x",
    };
    for (const char* link : refused) {
        RecordingTarget target;
        EXPECT_EQ(makeUrlAction(link, target), nullptr) << link;
    }
}

TEST(UrlActions, AnEmptyContentIdentifierFailsWhenRun) {
    RecordingTarget target;
    auto action = makeUrlAction("tlapp://localhost/install?id=", target);
    ASSERT_NE(action, nullptr);
    try {
        action->run();
        FAIL() << "an empty id must not reach the interface";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "URL is missing a content identifier");
    }
    EXPECT_TRUE(target.calls.empty());
}

TEST(UrlQueryParameters, SplitDecodeAndBound) {
    const CV::Url url("tlapp://h/p?a=1&b&=v&c=x=y&&d=%41%zz");
    const std::map<std::string, std::string> expected{
        {"a", "1"}, {"b", ""}, {"", "v"}, {"c", "x=y"}, {"d", "A%zz"}};
    EXPECT_EQ(url.queryParameters(), expected);

    // A value too long to be a link parameter is left out: a required parameter is then
    // absent rather than cut short.
    const std::string longValue(CV::Url::kMaxParameterSize + 1, 'x');
    const CV::Url tooLong("tlapp://h/install?id=" + longValue + "&k=v");
    EXPECT_EQ(tooLong.queryParameters(), (std::map<std::string, std::string>{{"k", "v"}}));
    RecordingTarget target;
    EXPECT_EQ(makeUrlAction(tooLong.text(), target), nullptr);
    const std::string longest(CV::Url::kMaxParameterSize, 'x');
    EXPECT_EQ(outcome("tlapp://h/install?id=" + longest), "install " + longest);
}

}  // namespace
