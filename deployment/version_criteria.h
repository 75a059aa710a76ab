// VersionCriteria: a version range expression such as ">=1.0", "1.0 - 2.0" or
// "1.0 || 3.0", kept as its text and as the list of terms read from it, and tested against
// a Version. A plain value type, parsed once at construction; safe on any thread.
//
// Alternatives are separated by two vertical bars and hold one term each. Terms with "~",
// "^" or a leading word are read but have no meaning yet: they never match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "deployment/version.h"

namespace CV {

enum class eCriteriaOp {
    kGreater,         // ">" x
    kGreaterOrEqual,  // ">=" x
    kLess,            // "<" x
    kLessOrEqual,     // "<=" x
    kTilde,           // "~" x, never matches
    kCaret,           // "^" x, never matches
    kAny,             // "*"
    kExact,           // a bare version x
    kRange,           // x "-" y; the operand is the upper bound y
    kWord,            // a word starting with a letter, never matches
    kOr,              // "||" between alternatives, never matches by itself
    kUnqualified,     // a further operand after a complete term, never matches
};

class VersionCriteria {
  public:
    struct Term {
        eCriteriaOp op = eCriteriaOp::kExact;
        std::string operand;  // the text read for the term ("" for "*" and "||")
        Version version;      // the operand as a version
        Version lower;        // a range's lower bound (the bare version before the "-")
    };

    // Empty criteria: not valid, matches nothing.
    VersionCriteria() = default;
    explicit VersionCriteria(std::string_view text);

    // True when the text read without error and held at least one term.
    bool isValid() const { return valid_; }
    // True when some term matches, trying them in order; never for invalid criteria.
    bool matches(const Version& v) const;
    const std::string& text() const { return text_; }
    // The terms read ("||" included); empty when the text is not valid.
    const std::vector<Term>& terms() const { return terms_; }

    friend bool operator==(const VersionCriteria& a, const VersionCriteria& b) {
        return a.text_ == b.text_;
    }

  private:
    void parse();

    std::string text_;
    std::vector<Term> terms_;
    bool valid_ = false;
};

}  // namespace CV
