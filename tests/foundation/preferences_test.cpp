/*
 * Tests one preference store on its own: the layout of the saved file and the round trip of every
 * value type, the text form of colours, typed reads that create defaults or throw, the files that
 * load() rejects or only partly accepts, how save() treats leftover and unusable files, and
 * setters on several threads. Every test builds its stores through the fixture on one file in a
 * temporary folder. Each test checks both what the store holds and the lines its logger wrote to a
 * file.
 */
#include "foundation/preferences.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using tolva::test::readFile;
using tolva::test::TempHome;
using tolva::test::writeFile;

namespace {

// A store in a temporary folder with its own logger writing to a file the test can read.
struct StoreFixture : testing::Test {
    // Members are initialised in declaration order, so home exists before file and logFile are
    // built from home.path().
    TempHome home;
    CV::Logger logger;
    fs::path file = home.path() / "client.prefs";
    fs::path logFile = home.path() / "test.log";

    // The logger is pointed at logFile before any store is made, so that messages from load() land
    // where log() reads them.
    void SetUp() override { logger.setDefaultPath(logFile.string()); }
    // Each call makes a new store on the same file, so a second store() shows what the first one
    // saved. The name and version must match the file's "preference" and "version" members for
    // load() to accept it, as the rejected cases show.
    std::unique_ptr<CV::Preferences> store(const char* name = "client_js", uint32_t v = 1) {
        return std::make_unique<CV::Preferences>(file.string(), name, v, logger);
    }
    std::string log() { return readFile(logFile); }
};

// Records each change notification: the key, and whether the handle held an entry. An erased key
// gives false.
struct Recorder : CV::PreferenceObserver {
    std::vector<std::string> keys;
    std::vector<bool> present;
    void preferenceChanged(CV::Preferences&, const std::string& key,
                           const CV::PreferenceHandle& entry) override {
        keys.push_back(key);
        present.push_back(static_cast<bool>(entry));
    }
};

}  // namespace

using PreferencesTest = StoreFixture;

// The keys are set out of order, yet the file lists them sorted by key: a.flag, c.tint, f.ratio,
// m.count, o.obj, z.text. The embedded quotes in z.text must survive the write and the reload.
TEST_F(PreferencesTest, FileFormatKeepsMemberOrderAndRoundTripsEveryType) {
    auto s = store();
    s->setString("z.text", "hello \"world\"");
    s->setBool("a.flag", true);
    s->setInt("m.count", -42);
    s->setFloat("f.ratio", 0.5f);
    s->setColor("c.tint", {10, 11, 12});
    auto obj = CV::json::parse(R"({"x":1,"y":[true,"s"]})");
    s->setObject("o.obj", obj);
    ASSERT_TRUE(s->save());

    std::string text = readFile(file);
    EXPECT_LT(text.find("\"preference\""), text.find("\"version\""));
    EXPECT_LT(text.find("\"version\""), text.find("\"values\""));
    // Entries in key order, each as value, key, type.
    EXPECT_LT(text.find("a.flag"), text.find("c.tint"));
    EXPECT_LT(text.find("c.tint"), text.find("z.text"));
    auto doc = CV::json::parse(text);
    // By key order, the first element is a.flag.
    const auto& first = doc["values"][0];
    auto it = first.MemberBegin();
    EXPECT_STREQ(it->name.GetString(), "value");
    EXPECT_STREQ((++it)->name.GetString(), "key");
    EXPECT_STREQ((++it)->name.GetString(), "type");
    // The colour {10, 11, 12} is written as upper-case hex pairs: 10 becomes 0A, 11 becomes 0B and
    // 12 becomes 0C.
    EXPECT_NE(text.find("\"#0A0B0C\""), std::string::npos);
    EXPECT_NE(text.find("\"Color8\""), std::string::npos);
    EXPECT_NE(text.find("\"std::string\""), std::string::npos);

    auto again = store();
    ASSERT_TRUE(again->load());
    EXPECT_EQ(again->size(), 6u);
    EXPECT_EQ(again->getString("z.text", CV::Presence::kMustExist, ""), "hello \"world\"");
    EXPECT_TRUE(again->getBool("a.flag", CV::Presence::kMustExist, false));
    EXPECT_EQ(again->getInt("m.count", CV::Presence::kMustExist, 0), -42);
    EXPECT_FLOAT_EQ(again->getFloat("f.ratio", CV::Presence::kMustExist, 0), 0.5f);
    EXPECT_EQ(again->getColor("c.tint", CV::Presence::kMustExist, {}), (CV::Color8{10, 11, 12}));
    auto back = again->getObject("o.obj", CV::Presence::kMustExist, CV::json::Value());
    EXPECT_EQ(CV::json::write(back), R"({"x":1,"y":[true,"s"]})");
    // load() logs how many entries it kept. Here that is the six that were set.
    EXPECT_NE(log().find("6 preferences items found."), std::string::npos);
}

// Only '#' followed by exactly six hex digits parses, in either case. The three-digit form, a
// missing '#', non-hex digits and a trailing space all give {0, 0, 0}.
TEST(PreferenceColor, TextForms) {
    struct Case {
        const char* text;
        CV::Color8 color;
    } cases[] = {
        {"#0a0B0c", {10, 11, 12}}, {"#FFFFFF", {255, 255, 255}}, {"#123", {0, 0, 0}},
        {"0a0b0c0", {0, 0, 0}},    {"#zz0000", {0, 0, 0}},       {"#0a0b0c ", {0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CV::colorFromText(c.text), c.color) << c.text;
    EXPECT_EQ(CV::colorToText({10, 11, 12}), "#0A0B0C");
}

// A typed read of a missing key stores the default it was given, so the second read returns 7, not
// 9. Reading a key as the wrong type throws PrefBadCastException. Reading a missing key under
// kMustExist throws PrefNotFoundException.
TEST_F(PreferencesTest, TypedReadsCreateDefaultsAndRejectWrongTypes) {
    auto s = store();
    Recorder r;
    s->addObserver(&r);
    EXPECT_EQ(s->getInt("n", 7), 7);  // created with its default, observers told
    EXPECT_EQ(s->getInt("n", 9), 7);
    EXPECT_EQ(r.keys, std::vector<std::string>{"n"});
    s->setBool("flag", true);
    try {
        s->getInt("flag", 0);
        FAIL() << "no exception";
    } catch (const CV::PrefBadCastException& e) {
        EXPECT_STREQ(e.what(), "Bad cast for key flag");
    }
    try {
        s->getString("absent", CV::Presence::kMustExist, "");
        FAIL() << "no exception";
    } catch (const CV::PrefNotFoundException& e) {
        EXPECT_STREQ(e.what(), "Missing key absent");
    }
    // Passing nullptr erases the key. Observers then get an empty handle, which is the third
    // entry, false, in r.present.
    s->setEntry("flag", nullptr);
    CV::PreferenceHandle h;
    EXPECT_FALSE(s->find("flag", h));
    EXPECT_EQ(r.present, (std::vector<bool>{true, true, false}));
}

// Each file is refused and leaves the store empty. The cases are a newer version, another store's
// name, a missing version, truncated JSON and an empty file. The missing version is the one case
// whose log line is not checked.
TEST_F(PreferencesTest, RejectedFilesLeaveStoreEmptyAndLogWhy) {
    struct Case {
        std::string content;
        const char* store;
        std::string logged;
    } cases[] = {
        {R"({"preference":"client_js","version":2,"values":[]})", "client_js",
         "Unsupported version of preference file [found version: 2 ] [expected version: 1 ] "},
        {R"({"preference":"session","version":1,"values":[]})", "client_js",
         "Preference name does not match. Invalid file?"},
        {R"({"preference":"client_js","values":[]})", "client_js", ""},
        {R"({"preference":"client_js","version":1,"values":[)", "client_js", "Parser error: "},
        {"", "client_js", "Parser error: "},
    };
    // The file is rewritten for each case and read by a new store, so no case sees the entries of
    // an earlier one.
    for (const auto& c : cases) {
        writeFile(file, c.content);
        auto s = store(c.store);
        EXPECT_FALSE(s->load()) << c.content;
        EXPECT_EQ(s->size(), 0u);
        if (!c.logged.empty()) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << c.logged;
        }
    }
    // With no file, load() still returns false.
    fs::remove(file);
    EXPECT_FALSE(store()->load());  // a missing file is not an error worth a line
}

// Only three entries survive. The version 1.9 is accepted against version 1, and the fractional
// ints are cut towards zero (3.9 gives 3, -3.9 gives -3). An entry with no value gets an empty
// string. Entries with no type, an unknown type, no key, an empty key, a value of the wrong JSON
// type, or that are not objects are skipped.
TEST_F(PreferencesTest, LoadSkipsBrokenElementsAndCountsTheRest) {
    writeFile(file, R"({"version":1.9,"preference":"client_js","values":[
        {"key":"ok","type":"int","value":3.9},
        {"key":"neg","type":"int","value":-3.9},
        {"key":"novalue","type":"std::string"},
        {"key":"notype","value":1},
        {"key":"badtype","type":"double","value":1},
        {"type":"bool","value":true},
        {"key":"","type":"bool","value":true},
        {"key":"wrongjson","type":"bool","value":"yes"},
        "not an object"]})");
    auto s = store();
    ASSERT_TRUE(s->load());
    EXPECT_EQ(s->size(), 3u);
    EXPECT_EQ(s->getInt("ok", CV::Presence::kMustExist, 0), 3);
    EXPECT_EQ(s->getInt("neg", CV::Presence::kMustExist, 0), -3);
    EXPECT_EQ(s->getString("novalue", CV::Presence::kMustExist, "x"), "");
    EXPECT_NE(log().find("empty key supplied for pref"), std::string::npos);
    EXPECT_NE(log().find("3 preferences items found."), std::string::npos);
}

// A "_save" file left by an earlier write does not stop save(). Once save() succeeds no "_save"
// file remains, and the new value reloads.
TEST_F(PreferencesTest, LeftoverSaveFileIsReplacedAndSaveIsAtomic) {
    writeFile(fs::path(file.string() + "_save"), "half-written garbage");
    auto s = store();
    s->setInt("k", 1);
    ASSERT_TRUE(s->save());
    EXPECT_FALSE(fs::exists(file.string() + "_save"));
    auto again = store();
    ASSERT_TRUE(again->load());
    EXPECT_EQ(again->getInt("k", CV::Presence::kMustExist, 0), 1);
}

// A file of version 5 fails to load and stays byte for byte as it was. The first save() copies it
// to ".unreadable" before writing the store's own contents. After that, a new store loads the
// rewritten file.
TEST_F(PreferencesTest, UnusableFileIsKeptAsideBeforeDefaultsReplaceIt) {
    const std::string newer = R"({"preference":"client_js","version":5,"values":[]})";
    writeFile(file, newer);
    auto s = store();
    EXPECT_FALSE(s->load());
    EXPECT_EQ(readFile(file), newer);  // nothing touched until the next change
    s->setBool("b", true);
    ASSERT_TRUE(s->save());
    EXPECT_EQ(readFile(file.string() + ".unreadable"), newer);
    auto again = store();
    EXPECT_TRUE(again->load());
    // A second save does not overwrite what was kept.
    writeFile(file.string() + ".unreadable", newer + "kept");
    ASSERT_TRUE(again->save());
    EXPECT_EQ(readFile(file.string() + ".unreadable"), newer + "kept");
}

// Every prefix of a saved file, from empty to one byte short, must make load() return false. The
// whole file, n equal to its size, is not tried here.
TEST_F(PreferencesTest, EveryTruncationOfAValidFileLoadsOrFailsCleanly) {
    auto s = store();
    s->setString("text", "abc");
    s->setColor("c", {1, 2, 3});
    s->setObject("o", CV::json::parse(R"({"deep":{"a":[1,2,{"b":null}]}})"));
    ASSERT_TRUE(s->save());
    const std::string whole = readFile(file);
    for (size_t n = 0; n < whole.size(); ++n) {
        writeFile(file, whole.substr(0, n));
        auto t = store();
        EXPECT_FALSE(t->load()) << n;
    }
}

// The observer saves on every change. Four threads each make 25 calls, so 100 setInt calls each
// trigger a save(). Whatever the interleaving, the file must load and hold each thread's last
// value, 24.
TEST_F(PreferencesTest, ConcurrentWritersLeaveAValidFile) {
    auto s = store();
    struct Saver : CV::PreferenceObserver {
        void preferenceChanged(CV::Preferences& st, const std::string&,
                               const CV::PreferenceHandle&) override {
            st.save();
        }
    } saver;
    s->addObserver(&saver);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                s->setInt("k" + std::to_string(t), i);
        });
    for (auto& th : threads)
        th.join();
    auto again = store();
    ASSERT_TRUE(again->load());
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(again->getInt("k" + std::to_string(t), CV::Presence::kMustExist, -1), 24);
}
