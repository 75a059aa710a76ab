/*
 * Exercises KrContentHandler, which maps /content/ URL paths either onto an API path under
 * /kr_api/ or onto a file inside a folder. addRedirect registers a target and kind by prefix.
 * resolve picks the longest matching prefix, rewrites the rest of the path onto the target and
 * returns the redirect kind, or 0 when nothing applies. The cases cover replacing and removing
 * prefixes, doubled and dot segments, and folder paths that try to climb out of their folder.
 */
#include <gtest/gtest.h>

#include "korrin/kr_subpath_redirect.h"
#include "tests/support/temp_home.h"

namespace {

using namespace KR_2_2;

TEST(KrContentHandler, ContentPathsResolveToTheWrapResource) {
    KrContentHandler h;
    // The empty prefix catches every content path that no longer prefix claims, while
    // kr_test_content takes its own subtree.
    h.addRedirect("", "kr_content", KrSubpathRedirect::kResource);
    h.addRedirect("kr_test_content", "kr_test_content", KrSubpathRedirect::kResource);
    const std::pair<const char*, const char*> cases[] = {
        {"/content/index.html", "/kr_api/kr_content/index.html"},
        {"/content//index.html", "/kr_api/kr_content/index.html"},
        {"/content/assets/css/app.css", "/kr_api/kr_content/assets/css/app.css"},
        {"/content/kr_test_content/test_page/index.html",
         "/kr_api/kr_test_content/test_page/index.html"},
    };
    for (const auto& [path, want] : cases) {
        std::string out;
        EXPECT_EQ(h.resolve(path, out), KrSubpathRedirect::kResource) << path;
        EXPECT_EQ(out, want) << path;
    }
}

TEST(KrContentHandler, LongestPrefixWinsAndAnEmptyTargetRemoves) {
    KrContentHandler h;
    h.addRedirect("a", "first", KrSubpathRedirect::kResource);
    h.addRedirect("a/b", "second", KrSubpathRedirect::kResource);
    std::string out;
    // The kind is compared as a number: kResource redirects yield 2 here, and kFolder yields 1
    // below.
    EXPECT_EQ(h.resolve("/content/a/b/c", out), 2u);
    EXPECT_EQ(out, "/kr_api/second/c");
    EXPECT_EQ(h.resolve("/content/a/c", out), 2u);
    EXPECT_EQ(out, "/kr_api/first/c");
    EXPECT_EQ(h.resolve("/content/x", out), 0u);
    // An empty target removes the a/b redirect, so a/b/c falls back to prefix a and keeps b in the
    // rest of the path.
    h.addRedirect("a/b", "", KrSubpathRedirect::kResource);
    EXPECT_EQ(h.redirects().size(), 1u);
    EXPECT_EQ(h.resolve("/content/a/b/c", out), 2u);
    EXPECT_EQ(out, "/kr_api/first/b/c");
    // The same prefix again replaces the older redirect.
    h.addRedirect("a", "third", KrSubpathRedirect::kResource);
    ASSERT_EQ(h.redirects().size(), 1u);
    EXPECT_EQ(h.redirects()[0]->target(), "third");
}

TEST(KrSubpathRedirect, FolderRedirectsStayInsideTheFolder) {
    tolva::test::TempHome home;
    const std::string folder = (home.path() / "media").string();
    KrContentHandler h;
    h.addRedirect("media", folder, KrSubpathRedirect::kFolder);
    std::string out;
    EXPECT_EQ(h.resolve("/content/media/img/logo.png", out), 1u);
    EXPECT_EQ(out, folder + "/img/logo.png");
    for (const char* bad : {"/content/media/../secret", "/content/media/a/../../etc/passwd",
                            "/content/media/..", "/content/media/a\\..\\b"}) {
        // The sentinel value shows that a refused path leaves the output untouched.
        out = "unchanged";
        EXPECT_EQ(h.resolve(bad, out), 0u) << bad;
        EXPECT_EQ(out, "unchanged") << bad;
    }
    EXPECT_EQ(h.resolve("/content/media/./x//y", out), 1u);
    EXPECT_EQ(out, folder + "/x/y");
    KrSubpathRedirect noTarget("m", "", KrSubpathRedirect::kFolder);
    EXPECT_FALSE(noTarget.rewrite({"m", "x"}, out));
    KrSubpathRedirect other("m", "t", 7);
    EXPECT_FALSE(other.rewrite({"m", "x"}, out));
}

}  // namespace
