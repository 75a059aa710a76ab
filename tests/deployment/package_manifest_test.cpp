/*
 * Tests how PackageManifest moves to and from JSON. deserialize reads a parsed document into the
 * manifest, serialize writes every member back in one fixed order, and serializeSummary writes a
 * short form. A read either succeeds or fails at the first bad member and leaves the manifest as
 * it was. Names are lower-cased and checked as dotted identifiers, platforms are lower-cased
 * against a known set, and build dates are strict UTC timestamps. Content variations and supported
 * hosts are nested records that a copy of the manifest duplicates rather than shares.
 */
#include "deployment/package_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/logger.h"

using CV::HostApplication;
using CV::PackageManifest;
using CV::PackageVariationManifest;
using CV::Version;
using CV::VersionCriteria;
namespace json = CV::json;

namespace {

// A manifest with every member set to something other than its default, in the writer's
// member order and in the form the writer produces (so that writing it back gives the same
// object), except for the manifest format version, which the reader does not keep.
const char* kFullManifest = R"({
  "name": "acme.paint-studio",
  "uuid": "7d1c6a52-90f0-4a55-9f1c-3a4d1c2b9e01",
  "manifestSpec": "",
  "releaseType": "patch",
  "version": "2024.1.3.17",
  "description": "Paint studio",
  "author": "Acme",
  "platform": "android",
  "contentVariations": {
    "lite": {
      "name": "acme.paint-studio.lite",
      "uuid": "u-lite",
      "manifestSpec": "",
      "releaseType": "full",
      "version": "2024.1.0.0",
      "description": "Lite content",
      "author": "Tolva",
      "platform": "linux",
      "contentVariations": {},
      "payload": {"filename": "lite.zip", "md5hash": "00ff", "filesize": "12"},
      "buildDate": "2024-02-29T23:59:58Z",
      "updateVersionCriteria": "<2024.1",
      "paidUpgradeVersionCriteria": "",
      "braxReqs": "*",
      "releaseNotes": {},
      "hardwareRequirements": {},
      "platformRequirements": {},
      "supportedHosts": {},
      "dependencies": {},
      "keywords": [],
      "contentStreams": [],
      "lockToContentStreams": false,
      "replacesContent": [],
      "contentRank": 2.5
    }
  },
  "payload": {"filename": "studio.zip", "md5hash": "9e107d9d372bb6826bd81d3542a419d6",
              "filesize": "18446744073709551615"},
  "buildDate": "2023-11-05T07:08:09Z",
  "updateVersionCriteria": ">=2023.0",
  "paidUpgradeVersionCriteria": "1.0 - 2.0",
  "braxReqs": ">=2023.2",
  "releaseNotes": {"en_US": "Faster brushes", "de_DE": "Schnellere Pinsel"},
  "hardwareRequirements": {"cuda": "11.0", "memory_gb": "16", "storage_mb": "2048"},
  "platformRequirements": {"linux": ">=5.10", "windows": ">=10.0"},
  "supportedHosts": {
    "canvas": {"tag": "canvas", "displayName": "Canvas", "helpUrl": "https://example.com/help",
               "versionCriteria": "1.0 || 3.0"}
  },
  "dependencies": {"acme.brushes": "^1.0", "acme.core": ">=3"},
  "keywords": ["art", "paint"],
  "contentStreams": ["stable", "beta"],
  "lockToContentStreams": true,
  "replacesContent": [["acme.old-paint", "<1.0"], ["acme.sketch", "*"]]
})";

// Parses a std::string, so tests can build documents from concatenated pieces.
json::Document parsed(const std::string& text) {
    return json::parse(text);
}

// Reads text into a fresh manifest and records a non-fatal failure if deserialize rejects it. The
// test then goes on, and the returned manifest may hold only defaults.
PackageManifest readOk(const std::string& text) {
    PackageManifest m;
    auto doc = parsed(text);
    EXPECT_TRUE(m.deserialize(doc)) << text;
    return m;
}

// Collects an object's member names in document order, so tests can check the writer's order and
// not only its content. o must be an object.
std::vector<std::string> memberNames(const json::Value& o) {
    std::vector<std::string> names;
    for (auto it = o.MemberBegin(); it != o.MemberEnd(); ++it)
        names.push_back(it->name.GetString());
    return names;
}

// Every test here runs with the PackageManifest log component raised above critical by SetUp.
class PackageManifestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reading failures are logged; keep the test output to the failures of the test.
        CV::Logger::instance().getComponent("PackageManifest")->setLevel(CV::kLogCritical + 1);
    }
};

// Writing the full manifest back must give the same document. That works only because
// kFullManifest already uses the writer's order and forms. The written text must then read back to
// an equal manifest. The spot checks show that members become typed values; for example, the
// filesize string "18446744073709551615" becomes UINT64_MAX.
TEST_F(PackageManifestTest, ReadAndWrittenBackKeepsEveryMember) {
    PackageManifest m = readOk(kFullManifest);
    json::Document out;
    // The output is made an empty object before serialize fills it with members.
    out.SetObject();
    ASSERT_TRUE(m.serialize(out, out.GetAllocator()));
    auto expected = parsed(kFullManifest);
    EXPECT_EQ(out, expected) << json::writePretty(out);

    // And the written form reads back to an equal manifest.
    PackageManifest again = readOk(json::write(out));
    EXPECT_TRUE(again == m);

    // Spot checks that the fields hold what the text said.
    EXPECT_EQ(m.version(), Version(2024, 1, 3, 17));
    EXPECT_EQ(m.payload().filesize, UINT64_MAX);
    EXPECT_EQ(m.supportedHosts().at("canvas").versionCriteria().text(), "1.0 || 3.0");
    // The criteria are parsed and not only kept as text: "1.0 || 3.0" matches version 3.0 through
    // its second alternative.
    EXPECT_TRUE(m.supportedHosts().at("canvas").versionCriteria().matches(Version("3.0")));
    ASSERT_NE(m.contentVariation("lite"), nullptr);
    EXPECT_EQ(m.contentVariation("lite")->contentRank(), 2.5);
    EXPECT_EQ(m.keywords().size(), 2u);
    ASSERT_EQ(m.replacesContent().size(), 2u);
    EXPECT_EQ(m.replacesContent()[1].first, "acme.sketch");
    EXPECT_TRUE(m.lockToContentStreams());
}

// The top-level writer emits members in exactly this list's order. A variation emits the same list
// with contentRank added at the end.
TEST_F(PackageManifestTest, WriterEmitsMembersInItsFixedOrder) {
    PackageManifest m = readOk(kFullManifest);
    json::Document out;
    out.SetObject();
    m.serialize(out, out.GetAllocator());
    const std::vector<std::string> order = {"name",
                                            "uuid",
                                            "manifestSpec",
                                            "releaseType",
                                            "version",
                                            "description",
                                            "author",
                                            "platform",
                                            "contentVariations",
                                            "payload",
                                            "buildDate",
                                            "updateVersionCriteria",
                                            "paidUpgradeVersionCriteria",
                                            "braxReqs",
                                            "releaseNotes",
                                            "hardwareRequirements",
                                            "platformRequirements",
                                            "supportedHosts",
                                            "dependencies",
                                            "keywords",
                                            "contentStreams",
                                            "lockToContentStreams",
                                            "replacesContent"};
    EXPECT_EQ(memberNames(out), order);
    std::vector<std::string> variationOrder = order;
    variationOrder.push_back("contentRank");
    EXPECT_EQ(memberNames(out["contentVariations"]["lite"]), variationOrder);
}

// Neither the given "manifestSpec" nor the "manifestSpect" member changes the stored value, which
// stays empty. Only setManifestSpec sets it, and the writer emits it under "manifestSpec" alone.
TEST_F(PackageManifestTest, FormatVersionIsWrittenButNotRead) {
    PackageManifest m = readOk(R"({"name":"a.b","manifestSpec":"3","manifestSpect":"4"})");
    EXPECT_EQ(m.manifestSpec(), "");
    m.setManifestSpec("5");
    json::Document out;
    out.SetObject();
    m.serialize(out, out.GetAllocator());
    EXPECT_STREQ(out["manifestSpec"].GetString(), "5");
    EXPECT_FALSE(out.HasMember("manifestSpect"));
}

TEST_F(PackageManifestTest, AbsentMembersKeepTheirDefaults) {
    PackageManifest m = readOk(R"({"name":"acme.tool"})");
    EXPECT_EQ(m.releaseType(), "full");
    EXPECT_EQ(m.author(), "Tolva");
    EXPECT_EQ(m.platform(), "linux");  // the platform of this build
    EXPECT_EQ(m.version(), Version());
    EXPECT_FALSE(m.buildDate().has_value());
    EXPECT_FALSE(m.braxReqs().isValid());
    EXPECT_TRUE(m.contentVariations().empty());

    json::Document out;
    out.SetObject();
    m.serialize(out, out.GetAllocator());
    EXPECT_FALSE(out.HasMember("buildDate"));
    EXPECT_STREQ(out["payload"]["filesize"].GetString(), "0");
    EXPECT_STREQ(out["version"].GetString(), "0.0.0.0");
}

// Each case gives the name's JSON, whether deserialize accepts it, and what name() holds
// afterwards. A valid name has at least two dot-separated parts, none empty, made of lower-case
// letters, digits and hyphens. Upper case is folded first ("Acme.Pkg" becomes "acme.pkg").
// Underscores, spaces, accented letters and non-string values fail.
TEST_F(PackageManifestTest, NameIsLowerCasedAndMustBeAnIdentifier) {
    struct Case {
        const char* nameJson;
        bool ok;
        const char* stored;
    };
    const Case cases[] = {
        {R"("Acme.Pkg")", true, "acme.pkg"},
        {R"("acme.pkg.sub-part-2")", true, "acme.pkg.sub-part-2"},
        {R"("0.9")", true, "0.9"},
        {R"("-.-")", true, "-.-"},
        {R"("acme")", false, ""},
        {R"("a_b.c")", false, ""},
        {R"("a..b")", false, ""},
        {R"(".a.b")", false, ""},
        {R"("a.b.")", false, ""},
        {R"("a.b c")", false, ""},
        {R"("")", false, ""},
        {R"("\u00c9t\u00e9.pkg")", false, ""},
        {R"(5)", false, ""},
        {R"(null)", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nameJson);
        PackageManifest m;
        auto doc = parsed(std::string(R"({"name":)") + c.nameJson + "}");
        EXPECT_EQ(m.deserialize(doc), c.ok);
        EXPECT_EQ(m.name(), c.stored);
        // isValidIdentifier must agree with deserialize: the stored name is valid exactly when the
        // read succeeded. The empty name left by a failed read is invalid.
        EXPECT_EQ(PackageManifest::isValidIdentifier(c.stored), c.ok);
    }
    // A document without a name and a top-level array are both rejected.
    PackageManifest m;
    EXPECT_FALSE(m.deserialize(parsed(R"({"uuid":"x"})")));
    EXPECT_FALSE(m.deserialize(parsed(R"(["a.b"])")));
}

// Known platform names match case-insensitively and are stored lower-case. Anything else,
// including an abbreviation or a trailing space, is stored as empty without failing the read.
TEST_F(PackageManifestTest, PlatformIsLowerCasedAndUnknownOnesAreEmpty) {
    const std::pair<const char*, const char*> cases[] = {
        {"Windows", "windows"}, {"win", ""}, {"LINUX", "linux"}, {"macOS", "macos"},
        {"Android", "android"}, {"", ""},    {"ios", ""},        {"windows ", ""},
    };
    for (const auto& [given, stored] : cases) {
        SCOPED_TRACE(given);
        PackageManifest m = readOk(std::string(R"({"name":"a.b","platform":")") + given + R"("})");
        EXPECT_EQ(m.platform(), stored);
    }
}

// Each member has the wrong JSON type or a value that does not read. Examples: a filesize outside
// the decimal uint64 range ("18446744073709551616" is one past UINT64_MAX), a date that does not
// exist, or a replacesContent entry that is not a pair of strings. The read must fail, and the
// manifest must keep the name and description from its earlier good read. That holds even though
// the failing document starts with the valid name "other.pkg", so deserialize must not leave
// partial changes behind.
TEST_F(PackageManifestTest, ReadingStopsAtTheFirstWrongTypeAndLeavesTheRecordAlone) {
    const char* members[] = {
        R"("version": 1)",
        R"("uuid": 1)",
        R"("manifestSpect": 1)",
        R"("releaseType": [])",
        R"("description": {})",
        R"("author": true)",
        R"("platform": 3)",
        R"("contentVariations": [])",
        R"("contentVariations": {"x": 1})",
        R"("contentVariations": {"x": {"name": "bad"}})",
        R"("contentVariations": {"x": {"name": "a.b", "contentRank": "1"}})",
        R"("payload": "f")",
        R"("payload": {"filename": 1})",
        R"("payload": {"md5hash": 1})",
        R"("payload": {"filesize": 12})",
        R"("payload": {"filesize": "12a"})",
        R"("payload": {"filesize": ""})",
        R"("payload": {"filesize": "-1"})",
        R"("payload": {"filesize": "18446744073709551616"})",
        R"("buildDate": 5)",
        R"("buildDate": "2024-02-30T00:00:00Z")",
        R"("updateVersionCriteria": 1)",
        R"("paidUpgradeVersionCriteria": null)",
        R"("braxReqs": [">=1"])",
        R"("releaseNotes": {"en": 1})",
        R"("releaseNotes": "x")",
        R"("hardwareRequirements": {"cuda": 11})",
        R"("platformRequirements": {"linux": 5})",
        R"("supportedHosts": {"h": "x"})",
        R"("supportedHosts": {"h": {"displayName": 1}})",
        R"("supportedHosts": {"h": {"versionCriteria": 1}})",
        R"("dependencies": {"a.b": 1})",
        R"("dependencies": [])",
        R"("keywords": "a")",
        R"("keywords": ["a", 1])",
        R"("contentStreams": [null])",
        R"("lockToContentStreams": "true")",
        R"("replacesContent": ["a.b"])",
        R"("replacesContent": [["a.b"]])",
        R"("replacesContent": [["a.b", "1", "2"]])",
        R"("replacesContent": [["a.b", 1]])",
        R"("replacesContent": {})",
    };
    for (const char* member : members) {
        SCOPED_TRACE(member);
        PackageManifest m = readOk(R"({"name":"keep.me","description":"kept"})");
        auto doc = parsed(std::string(R"({"name":"other.pkg",)") + member + "}");
        EXPECT_FALSE(m.deserialize(doc));
        EXPECT_EQ(m.name(), "keep.me");
        EXPECT_EQ(m.description(), "kept");
    }
}

// serialize throws runtime_error with this message when the name is empty. A default-constructed
// variation has no name, so a manifest holding one throws too, even when the manifest itself is
// named.
TEST_F(PackageManifestTest, WritingWithoutANameThrows) {
    PackageManifest m;
    json::Document out;
    out.SetObject();
    try {
        m.serialize(out, out.GetAllocator());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Package name must be set before serializing");
    }
    // A variation without a name stops the whole manifest from being written.
    PackageManifest named;
    named.setName("a.b");
    named.setContentVariation("v", PackageVariationManifest());
    EXPECT_THROW(named.serialize(out, out.GetAllocator()), std::runtime_error);
}

// The summary writes seven members in its own order, with version after description, unlike the
// full writer. Build date and release notes are written in the same text form as the full
// manifest.
TEST_F(PackageManifestTest, SummaryHoldsTheShortForm) {
    PackageManifest m = readOk(kFullManifest);
    json::Document out;
    out.SetObject();
    ASSERT_TRUE(m.serializeSummary(out, out.GetAllocator()));
    EXPECT_EQ(memberNames(out),
              (std::vector<std::string>{"name", "uuid", "releaseType", "description", "version",
                                        "buildDate", "releaseNotes"}));
    EXPECT_STREQ(out["buildDate"].GetString(), "2023-11-05T07:08:09Z");
    EXPECT_STREQ(out["version"].GetString(), "2024.1.3.17");
    EXPECT_STREQ(out["releaseNotes"]["de_DE"].GetString(), "Schnellere Pinsel");
}

// Copying and assigning give equal manifests with separate variation objects: contentVariation
// returns different addresses for the copy and the original. Changing the copy's variation rank
// and adding a host to it leaves the original's rank at 2.5 and its host's display name at
// "Canvas".
TEST_F(PackageManifestTest, CopyingCopiesVariationsAndHosts) {
    PackageManifest original = readOk(kFullManifest);
    PackageManifest copy(original);
    EXPECT_TRUE(copy == original);
    ASSERT_NE(copy.contentVariation("lite"), nullptr);
    EXPECT_NE(copy.contentVariation("lite"), original.contentVariation("lite"));

    // The variation is changed on a local copy and stored back under its key with
    // setContentVariation.
    PackageVariationManifest changed = *copy.contentVariation("lite");
    changed.setContentRank(9);
    copy.setContentVariation("lite", changed);
    copy.addSupportedHost(HostApplication("canvas", "Other", "", VersionCriteria("*")));
    EXPECT_FALSE(copy == original);
    EXPECT_EQ(original.contentVariation("lite")->contentRank(), 2.5);
    EXPECT_EQ(original.supportedHosts().at("canvas").displayName(), "Canvas");

    PackageManifest assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);
    EXPECT_NE(assigned.contentVariation("lite"), original.contentVariation("lite"));
}

// parseBuildDate accepts only "YYYY-MM-DDTHH:MM:SSZ" with two-digit fields, an upper-case T and Z,
// and nothing after them. The date must exist in the calendar: 2024-02-29 is a leap day,
// 2023-02-29 is not. Hours run from 0 to 23, and minutes and seconds from 0 to 59. Every accepted
// text must format back to itself.
TEST_F(PackageManifestTest, BuildDates) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"2023-11-05T07:08:09Z", true},
        {"1970-01-01T00:00:00Z", true},
        {"2024-02-29T23:59:59Z", true},
        {"2023-02-29T00:00:00Z", false},
        {"2023-13-01T00:00:00Z", false},
        {"2023-00-10T00:00:00Z", false},
        {"2023-01-01T24:00:00Z", false},
        {"2023-01-01T00:60:00Z", false},
        {"2023-01-01T00:00:60Z", false},
        {"2023-01-01T00:00:00", false},
        {"2023-01-01 00:00:00Z", false},
        {"2023-1-01T00:00:00Z", false},
        {"2023-01-01t00:00:00Z", false},
        {"2023-01-01T00:00:00Z ", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = PackageManifest::parseBuildDate(c.text);
        ASSERT_EQ(t.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(PackageManifest::formatBuildDate(*t), c.text);
        }
    }
    // The parsed time counts seconds since the Unix epoch: one day plus one second is 86400 + 1 =
    // 86401.
    EXPECT_EQ(PackageManifest::parseBuildDate("1970-01-02T00:00:01Z")->time_since_epoch().count(),
              86401);
}

// On its own, a HostApplication reads its tag from the record, writes four members in a fixed
// order, and keeps its previous tag after a failed read. Inside a manifest the member name
// overrides the record's tag, so "board" replaces "other".
TEST_F(PackageManifestTest, HostApplicationReadsItsOwnTag) {
    HostApplication h;
    ASSERT_TRUE(h.deserialize(
        parsed(R"({"tag":"easel","displayName":"Easel","helpUrl":"u","versionCriteria":">2"})")));
    EXPECT_EQ(h.tag(), "easel");
    EXPECT_TRUE(h.versionCriteria().matches(Version("3")));
    json::Document out;
    out.SetObject();
    h.serialize(out, out.GetAllocator());
    EXPECT_EQ(memberNames(out),
              (std::vector<std::string>{"tag", "displayName", "helpUrl", "versionCriteria"}));
    EXPECT_FALSE(h.deserialize(parsed(R"({"tag":1})")));
    EXPECT_EQ(h.tag(), "easel");

    // Inside a manifest the member name is the tag, whatever the record says.
    PackageManifest m =
        readOk(R"({"name":"a.b","supportedHosts":{"board":{"tag":"other","displayName":"B"}}})");
    ASSERT_EQ(m.supportedHosts().count("board"), 1u);
    EXPECT_EQ(m.supportedHosts().at("board").tag(), "board");
    EXPECT_EQ(m.supportedHosts().at("board").displayName(), "B");
}

// A variation read directly also lower-cases its name. contentRank takes a negative fraction, and
// a rank that is not a number fails the read and leaves the stored rank unchanged.
TEST_F(PackageManifestTest, VariationReadOnItsOwn) {
    PackageVariationManifest v;
    ASSERT_TRUE(v.deserialize(parsed(R"({"name":"A.B","contentRank":-1.25})")));
    EXPECT_EQ(v.name(), "a.b");
    EXPECT_EQ(v.contentRank(), -1.25);
    EXPECT_FALSE(v.deserialize(parsed(R"({"name":"a.b","contentRank":"high"})")));
    EXPECT_EQ(v.contentRank(), -1.25);
}

}  // namespace
