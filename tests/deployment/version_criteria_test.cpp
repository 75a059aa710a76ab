/*
 * Tests two things: how Version reads dotted text into four numeric parts, and how VersionCriteria
 * reads expressions into terms and matches them against versions. One table of texts checks
 * parsing, writing and reading back. One table of expressions checks validity, the kept text and
 * which versions match. Further tests inspect the term list directly. Invalid criteria are
 * expected to hold no terms and match nothing, and a default-constructed criteria matches no
 * version either.
 */
#include "deployment/version_criteria.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using CV::eCriteriaOp;
using CV::Version;
using CV::VersionCriteria;

namespace {

// One parse case: the input text, the four-part Version it must give, and the text toString must
// write back.
struct VersionTextCase {
    const char* text;
    Version expected;
    const char* written;
};

const VersionTextCase kVersionTexts[] = {
    {"2024.1", Version(2024, 1, 0, 0), "2024.1.0.0"},
    {"1.2.3.4.5", Version(1, 2, 3, 4), "1.2.3.4"},
    {"1.2.3.4", Version(1, 2, 3, 4), "1.2.3.4"},
    {"7", Version(7, 0, 0, 0), "7.0.0.0"},
    {"", Version(0, 0, 0, 0), "0.0.0.0"},
    {"1..3", Version(1, 0, 3, 0), "1.0.3.0"},
    {"3a.7", Version(3, 7, 0, 0), "3.7.0.0"},
    {"70000.65535", Version(65535, 65535, 0, 0), "65535.65535.0.0"},
    {"x.2", Version(0, 2, 0, 0), "0.2.0.0"},
};

TEST(Version, ReadsDottedTextAndWritesFourParts) {
    for (const auto& c : kVersionTexts) {
        SCOPED_TRACE(c.text);
        Version v(c.text);
        EXPECT_EQ(v, c.expected);
        EXPECT_EQ(v.toString(), c.written);
        // Writing and then reading back must give the same Version, so toString drops nothing that
        // the parser kept.
        EXPECT_EQ(Version(v.toString()), v);
    }
}

TEST(Version, ComparesComponentByComponentFromTheFirst) {
    EXPECT_LT(Version("1.9.9.9"), Version("2.0"));
    EXPECT_LT(Version("2.0"), Version("2.0.0.1"));
    EXPECT_GT(Version("1.10"), Version("1.9"));
    EXPECT_EQ(Version("1.5"), Version("1.5.0.0"));
    EXPECT_NE(Version("1.5"), Version("1.5.0.1"));
}

// One expression: whether it must be valid, the versions it must match, and the versions it must
// not.
struct CriteriaCase {
    const char* text;
    bool valid;
    std::vector<const char*> matching;
    std::vector<const char*> notMatching;
};

const std::vector<CriteriaCase> kCriteria = {
    // Operators.
    {">=1.0", true, {"1.0", "2.0", "1.0.0.1"}, {"0.9", "0.9.9.9"}},
    {"<2.0", true, {"1.9", "0.0.0.0"}, {"2.0", "2.0.0.1", "3.0"}},
    {"<=2.0", true, {"2.0", "1.0"}, {"2.0.0.1"}},
    {">1.0", true, {"1.0.0.1", "2.0"}, {"1.0", "0.5"}},
    {"> 1.0", true, {"1.1"}, {"1.0"}},
    {">=  1.0", true, {"1.0"}, {"0.1"}},
    // Bare versions and ranges.
    {"1.5", true, {"1.5.0.0", "1.5"}, {"1.5.0.1", "1.4", "1.6", "0.0.0.0"}},
    {"1.0 - 2.0", true, {"1.0", "1.5", "2.0"}, {"2.0.0.1", "0.9", "3.0"}},
    {"1.0-2.0", true, {"1.0", "1.5", "2.0"}, {"2.0.0.1", "0.9"}},
    {"1.0 -2.0", true, {"1.2"}, {"2.1"}},
    // Everything.
    {"*", true, {"0.0.0.0", "1.0", "65535.65535.65535.65535"}, {}},
    {"* the rest > is < ignored", true, {"4.2"}, {}},
    {"  *", true, {"4.2"}, {}},
    // Alternatives.
    {"1.0||3.0", true, {"3.0", "1.0"}, {"2.0", "3.0.0.1"}},
    {"1.0 || 3.0", true, {"3.0", "1.0"}, {"2.0"}},
    {">=1.0 || <0.5", true, {"0.4", "1.0", "9.0"}, {"0.5", "0.7"}},
    {"1.0 || 2.0 - 3.0", true, {"1.0", "2.0", "2.5", "3.0"}, {"1.5", "3.1"}},
    {"1.0 || *", true, {"0.1", "7.0"}, {}},
    {"1.0 ||", true, {"1.0"}, {"2.0"}},
    // Read but never evaluated.
    {"^1.0", true, {}, {"1.0", "1.5", "2.0", "0.0.0.0"}},
    {"~1.2", true, {}, {"1.2", "1.2.1"}},
    {"latest", true, {}, {"0.0.0.0", "1.0"}},
    {"1.0 2.0", true, {"1.0"}, {"2.0"}},
    {"1.0 latest", true, {"1.0"}, {"0.0.0.0"}},
    // A word that meets a digit becomes a bare version.
    {"v2", true, {"0.0.0.0"}, {"2.0"}},
    // A single bar inside a version is ignored.
    {"1|.5", true, {"1.5"}, {"1.0"}},
    // Malformed.
    {">a", false, {}, {"0.0.0.0", "1.0"}},
    {"> b1.0", false, {}, {"1.0"}},
    {"<=x", false, {}, {}},
    {">= 1.0 <2.0", false, {}, {"1.0", "1.5"}},
    {">=1.0<2.0", false, {}, {"1.5"}},
    {"1.0 >2", false, {}, {"1.0"}},
    {"1.0*", false, {}, {"1.0"}},
    {"1.0 *", false, {}, {"1.0"}},
    {"1.0 | 2.0", false, {}, {"1.0", "2.0"}},
    {"1.0 - 2.0 - 3.0", false, {}, {"1.5"}},
    {"1.0-2.0-3.0", false, {}, {"1.5"}},
    {">1.0 - 2.0", false, {}, {"1.5"}},
    {">1.0-2.0", false, {}, {"1.5"}},
    {"latest - 2.0", false, {}, {}},
    {"1.0 - abc", false, {}, {"1.0"}},
    {"1.0 -", false, {}, {"1.0"}},
    {">", false, {}, {"1.0"}},
    {"1.0 || >=", false, {}, {"1.0"}},
    {"|| 1.0", false, {}, {"1.0"}},
    {"||", false, {}, {}},
    {"", false, {}, {"0.0.0.0"}},
    {"   ", false, {}, {"0.0.0.0"}},
};

TEST(VersionCriteria, TableOfExpressions) {
    for (const auto& c : kCriteria) {
        SCOPED_TRACE(std::string("criteria '") + c.text + "'");
        VersionCriteria criteria(c.text);
        EXPECT_EQ(criteria.isValid(), c.valid);
        // The text is kept exactly as given, even when invalid or only spaces.
        EXPECT_EQ(criteria.text(), c.text);
        for (const char* v : c.matching)
            EXPECT_TRUE(criteria.matches(Version(v))) << v;
        for (const char* v : c.notMatching)
            EXPECT_FALSE(criteria.matches(Version(v))) << v;
        // A failure late in the text must not leave the terms read before it: ">= 1.0 <2.0" keeps
        // no ">=1.0" term.
        if (!c.valid) {
            EXPECT_TRUE(criteria.terms().empty());
        }
    }
}

TEST(VersionCriteria, RangeKeepsItsLowerBoundAsAnExactTerm) {
    VersionCriteria c("1.0 - 2.0");
    ASSERT_EQ(c.terms().size(), 2u);
    EXPECT_EQ(c.terms()[0].op, eCriteriaOp::kExact);
    EXPECT_EQ(c.terms()[0].operand, "1.0");
    EXPECT_EQ(c.terms()[1].op, eCriteriaOp::kRange);
    EXPECT_EQ(c.terms()[1].operand, "2.0");
    EXPECT_EQ(c.terms()[1].lower, Version(1, 0, 0, 0));
    EXPECT_EQ(c.terms()[1].version, Version(2, 0, 0, 0));
}

TEST(VersionCriteria, TermsKeepTheirOperatorsAndAlternatives) {
    struct Expected {
        eCriteriaOp op;
        const char* operand;
    };
    // Each || becomes its own kOr term with an empty operand. In the last alternative "5 6", the
    // first bare version becomes kExact and the second kUnqualified.
    VersionCriteria c(">=1.0 || latest ||~2 || ^3 || <=4 || 5 6");
    ASSERT_TRUE(c.isValid());
    const std::vector<Expected> expected = {
        {eCriteriaOp::kGreaterOrEqual, "1.0"},
        {eCriteriaOp::kOr, ""},
        {eCriteriaOp::kWord, "latest"},
        {eCriteriaOp::kOr, ""},
        {eCriteriaOp::kTilde, "2"},
        {eCriteriaOp::kOr, ""},
        {eCriteriaOp::kCaret, "3"},
        {eCriteriaOp::kOr, ""},
        {eCriteriaOp::kLessOrEqual, "4"},
        {eCriteriaOp::kOr, ""},
        {eCriteriaOp::kExact, "5"},
        {eCriteriaOp::kUnqualified, "6"},
    };
    ASSERT_EQ(c.terms().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.terms()[i].op, expected[i].op);
        EXPECT_EQ(c.terms()[i].operand, expected[i].operand);
    }
}

// A default-constructed criteria is invalid, has empty text, and does not match even Version().
TEST(VersionCriteria, EmptyCriteriaMatchesNothing) {
    VersionCriteria c;
    EXPECT_FALSE(c.isValid());
    EXPECT_FALSE(c.matches(Version()));
    EXPECT_EQ(c.text(), "");
}

TEST(VersionCriteria, BytesAboveAsciiAreOperandText) {
    VersionCriteria c(">=1.\xC3\xA9");
    EXPECT_TRUE(c.isValid());
    EXPECT_TRUE(c.matches(Version("1.0")));
}

}  // namespace
