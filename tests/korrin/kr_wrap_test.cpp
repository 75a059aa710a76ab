/*
 * Checks the wraps that bundle files into the program: the generated app wrap against the client
 * folder on disk, the shared font and test-content wraps, manifest parsing from JSON, and lookup
 * on hand-built wraps. A wrap's find first resolves a subpath through its manifest to an ItemInfo.
 * The id in that ItemInfo then selects a stored item, so a lookup succeeds only when both the
 * manifest entry and an item with that id are present. Reading a manifest keeps whatever it parsed
 * before the first fault.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "korrin/kr_wraps.h"
#include "tests/support/temp_home.h"

namespace {

using namespace KR_2_2;

// Builds the string from the item's size rather than stopping at a NUL, so binary content compares
// exactly with the file read from disk.
std::string itemText(const CV::RefPtr<KrWrapItem>& item) {
    return std::string(reinterpret_cast<const char*>(item->data()), item->size());
}

// KR_TEST_SOURCE_DIR is a build-time macro naming the source tree that holds the client folder.
std::string sourceDir() {
    return KR_TEST_SOURCE_DIR;
}

TEST(KrWrap, GeneratedAppWrapHoldsTheClientFolderByteForByte) {
    auto wrap = TolvaAppWrap().createWrap();
    ASSERT_TRUE(wrap->manifest());
    EXPECT_EQ(wrap->manifest()->name(), "TolvaAppWrap");
    for (const char* sub :
         {"index.html", "Waiting.html", "assets/css/app.css", "assets/js/app.js"}) {
        KrWrapManifest::ItemInfo info;
        auto item = wrap->find(sub, info);
        ASSERT_TRUE(item) << sub;
        EXPECT_EQ(info.subPath, sub);
        const std::string onDisk = tolva::test::readFile(sourceDir() + "/client/" + sub);
        EXPECT_EQ(itemText(item), onDisk) << sub;
        // Compared with the canonical path, so the manifest must record the resolved absolute
        // location of each bundled file.
        EXPECT_EQ(info.originalPath,
                  std::filesystem::canonical(sourceDir() + "/client/" + sub).string());
    }
    KrWrapManifest::ItemInfo info;
    // The return value is ignored here; these lookups only refresh info for the MIME type checks.
    wrap->find("index.html", info);
    EXPECT_EQ(info.mimeType, "text/html");
    wrap->find("assets/js/app.js", info);
    EXPECT_EQ(info.mimeType, "application/x-javascript");
}

TEST(KrWrap, SubpathsAreCaseSensitiveAndMissingOnesResetTheInfo) {
    auto wrap = TolvaAppWrap().createWrap();
    KrWrapManifest::ItemInfo info("x", "y", "z", "w");
    // Subpaths compare exactly, so "Index.html" is not found, and the failed find clears the info
    // it was given.
    EXPECT_FALSE(wrap->find("Index.html", info));
    EXPECT_TRUE(info.id.empty() && info.subPath.empty() && info.mimeType.empty());
    // Neither an empty subpath nor one with a leading slash reaches "index.html".
    EXPECT_FALSE(wrap->find("", info));
    EXPECT_FALSE(wrap->find("/index.html", info));
}

TEST(KrWrap, FontsAndTestContentWrapsAreSharedAndComplete) {
    const auto& fonts = KrFontWrap::wrap();
    // Both calls return the same object, so the font wrap is built once and shared.
    EXPECT_EQ(fonts.get(), KrFontWrap::wrap().get());
    EXPECT_EQ(fonts->manifest()->name(), "KrEmbeddedFonts");
    KrWrapManifest::ItemInfo info;
    auto css = fonts->find("kr-fonts.css", info);
    ASSERT_TRUE(css);
    EXPECT_EQ(info.mimeType, "text/css");
    auto regular = fonts->find("Inter-Regular.otf", info);
    ASSERT_TRUE(regular);
    EXPECT_EQ(info.mimeType, "font/otf");
    // OpenType files start with "OTTO" (CFF outlines) or 0x00010000 (TrueType outlines).
    ASSERT_GT(regular->size(), 4u);
    EXPECT_TRUE(std::memcmp(regular->data(), "OTTO", 4) == 0 ||
                std::memcmp(regular->data(), "\0\1\0\0", 4) == 0);
    // Every face the style sheet names is in the wrap.
    const std::string sheet = itemText(css);
    // Walks every url(" in the style sheet. The name starts 5 characters on, just past url(", and
    // ends at the next quote. For url("Inter-Regular.otf") at the start, at is 0 and end is 22,
    // which gives the 17-character name.
    for (std::size_t at = sheet.find("url(\""); at != std::string::npos;
         at = sheet.find("url(\"", at + 1)) {
        const auto end = sheet.find('"', at + 5);
        const std::string file = sheet.substr(at + 5, end - at - 5);
        EXPECT_TRUE(fonts->find(file, info)) << file;
    }

    const auto& tests = KrTestContentWrap::wrap();
    EXPECT_EQ(tests->manifest()->name(), "KrTestContent");
    for (const char* sub : {"test_page/index.html", "test_page/api_test.html"})
        EXPECT_TRUE(tests->find(sub, info)) << sub;
}

TEST(KrWrapManifest, ReadsInOrderAndKeepsEntriesBeforeAFault) {
    struct Case {
        const char* json;
        bool ok;
        std::size_t items;
        const char* name;
    };
    // Missing identity or properties fails with nothing kept. Missing items fails after the name
    // was read, so "P" stays. The entry without mimeType stops the read after one item. A repeated
    // subPath still reads but leaves one entry.
    const Case cases[] = {
        {R"({"identity":{"name":"W","kind":"KrWrapManifest"},"properties":{"fileRoot":"/r"},
            "items":[{"id":"asset_0","subPath":"a.html","mimeType":"text/html"}]})",
         true, 1, "W"},
        {R"({"properties":{},"items":[]})", false, 0, ""},
        {R"({"identity":{},"items":[]})", false, 0, ""},
        {R"({"identity":{"name":"P"},"properties":{}})", false, 0, "P"},
        {R"({"identity":{},"properties":{},"items":[
            {"id":"asset_0","subPath":"a","mimeType":"text/css"},
            {"id":"asset_1","subPath":"b"},
            {"id":"asset_2","subPath":"c","mimeType":"text/css"}]})",
         false, 1, ""},
        {R"({"identity":{},"properties":{},"items":[
            {"id":"asset_0","subPath":"a","mimeType":"x"},
            {"id":"asset_1","subPath":"a","mimeType":"y"}]})",
         true, 1, ""},
    };
    for (const auto& c : cases) {
        // A fresh manifest per case, so counts and names never carry over.
        KrWrapManifest m;
        auto doc = CV::json::parse(c.json);
        EXPECT_EQ(m.read(doc), c.ok) << c.json;
        EXPECT_EQ(m.itemCount(), c.items) << c.json;
        EXPECT_EQ(m.name(), c.name) << c.json;
    }
    KrWrapManifest m;
    // Re-reads the duplicate-subPath case to see which of the two entries survived.
    m.read(CV::json::parse(cases[5].json));
    KrWrapManifest::ItemInfo info;
    ASSERT_TRUE(m.findItem("a", info));
    EXPECT_EQ(info.id, "asset_1");  // the later entry overwrote the earlier one
    EXPECT_EQ(info.mimeType, "y");
}

TEST(KrWrap, ItemWithoutEntryIsUnreachableAndBaseFactoryIsEmpty) {
    KrWrap wrap;
    KrWrapManifest::ItemInfo info;
    // Without a manifest no subpath can be resolved.
    EXPECT_FALSE(wrap.find("a", info));  // no manifest at all
    auto m = CV::makeRef<KrWrapManifest>();
    m->addItem({"asset_9", "", "a", "text/css"});
    wrap.setManifest(m);
    static const unsigned char bytes[] = {'h', 'i'};
    wrap.addItem(CV::makeRef<KrWrapItem>("asset_1", bytes, 2));
    // The manifest resolves "a" to asset_9, yet only asset_1 is stored, so the lookup fails at the
    // item step.
    EXPECT_FALSE(wrap.find("a", info));
    EXPECT_EQ(info.id, "asset_9");  // filled even though no item carries the id
    wrap.addItem(CV::makeRef<KrWrapItem>("asset_9", bytes, 2));
    // Once an item with the manifest's id is stored, the same lookup succeeds.
    EXPECT_TRUE(wrap.find("a", info));

    // The base factory builds a wrap with neither manifest nor items.
    auto empty = KrWrapFactory().createWrap();
    EXPECT_FALSE(empty->manifest());
    EXPECT_EQ(empty->itemCount(), 0u);
}

}  // namespace
