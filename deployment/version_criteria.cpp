#include "deployment/version_criteria.h"

namespace CV {
namespace {

// ASCII only: the grammar is defined on ASCII, and bytes above 127 are plain operand text.
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isOperatorChar(char c) {
    return c == '>' || c == '<' || c == '~' || c == '^' || c == '*';
}

// Where the reader stands in the text.
enum class eReadState {
    kAlternativeStart,  // nothing read yet in this alternative
    kAfterOperator,     // an operator was read, its version comes next
    kAfterRangeDash,    // "x -" was read, the upper bound comes next
    kVersion,           // collecting a version
    kWord,              // collecting a word
    kAfterTerm,         // a term is complete
};

}  // namespace

VersionCriteria::VersionCriteria(std::string_view text) : text_(text) {
    parse();
}

void VersionCriteria::parse() {
    const std::string& s = text_;
    const std::size_t n = s.size();
    eReadState state = eReadState::kAlternativeStart;
    eCriteriaOp op = eCriteriaOp::kExact;
    std::string operand;
    Version rangeLower;
    bool lastWasBare = false;  // the last complete term is a bare version (may open a range)
    bool bad = false;

    // Ends the term being collected. An operator, a range or a word without operand text is
    // malformed.
    auto completeTerm = [&]() {
        if (operand.empty()) {
            bad = true;
            return;
        }
        Term t;
        t.op = op;
        t.version = Version(operand);
        t.operand = std::move(operand);
        if (op == eCriteriaOp::kRange)
            t.lower = rangeLower;
        lastWasBare = op == eCriteriaOp::kExact;
        terms_.push_back(std::move(t));
        operand.clear();
        state = eReadState::kAfterTerm;
    };
    auto pushOr = [&]() {
        Term t;
        t.op = eCriteriaOp::kOr;
        terms_.push_back(std::move(t));
        state = eReadState::kAlternativeStart;
    };
    auto startRange = [&]() {
        rangeLower = terms_.back().version;
        op = eCriteriaOp::kRange;
        state = eReadState::kAfterRangeDash;
    };
    auto doubleBar = [&](std::size_t i) { return i + 1 < n && s[i + 1] == '|'; };

    std::size_t i = 0;
    bool stop = false;
    while (i < n && !bad && !stop) {
        const char c = s[i];
        switch (state) {
            case eReadState::kAlternativeStart:
                if (c == ' ') {
                    ++i;
                } else if (c == '>' || c == '<') {
                    bool orEqual = i + 1 < n && s[i + 1] == '=';
                    if (c == '>')
                        op = orEqual ? eCriteriaOp::kGreaterOrEqual : eCriteriaOp::kGreater;
                    else
                        op = orEqual ? eCriteriaOp::kLessOrEqual : eCriteriaOp::kLess;
                    i += orEqual ? 2 : 1;
                    state = eReadState::kAfterOperator;
                } else if (c == '~' || c == '^') {
                    op = c == '~' ? eCriteriaOp::kTilde : eCriteriaOp::kCaret;
                    ++i;
                    state = eReadState::kAfterOperator;
                } else if (isLetter(c)) {
                    op = eCriteriaOp::kWord;
                    operand.push_back(c);
                    ++i;
                    state = eReadState::kWord;
                } else if (c == '*') {
                    // "*" matches everything; whatever follows it is not read.
                    Term t;
                    t.op = eCriteriaOp::kAny;
                    terms_.push_back(std::move(t));
                    lastWasBare = false;
                    stop = true;
                } else {
                    op = eCriteriaOp::kExact;
                    state = eReadState::kVersion;  // the character is read as version text
                }
                break;

            case eReadState::kAfterOperator:
            case eReadState::kAfterRangeDash:
                if (c == ' ')
                    ++i;
                else if (isLetter(c))
                    bad = true;
                else
                    state = eReadState::kVersion;  // the character is read as version text
                break;

            case eReadState::kWord:
                if (isDigit(c)) {
                    // A digit makes the word a bare version.
                    op = eCriteriaOp::kExact;
                    state = eReadState::kVersion;
                    break;
                }
                [[fallthrough]];
            case eReadState::kVersion:
                if (c == ' ') {
                    completeTerm();
                    ++i;
                } else if (c == '|') {
                    if (doubleBar(i)) {
                        completeTerm();
                        if (!bad)
                            pushOr();
                        i += 2;
                    } else {
                        ++i;  // a single bar inside a version is ignored
                    }
                } else if (c == '-') {
                    // Only a bare version can open a range.
                    if (op != eCriteriaOp::kExact) {
                        bad = true;
                        break;
                    }
                    completeTerm();
                    if (!bad)
                        startRange();
                    ++i;
                } else if (isOperatorChar(c)) {
                    bad = true;
                } else {
                    operand.push_back(c);
                    ++i;
                }
                break;

            case eReadState::kAfterTerm:
                if (c == ' ') {
                    ++i;
                } else if (c == '|') {
                    if (!doubleBar(i)) {
                        bad = true;
                        break;
                    }
                    pushOr();
                    i += 2;
                } else if (c == '-') {
                    if (!lastWasBare) {
                        bad = true;
                        break;
                    }
                    startRange();
                    ++i;
                } else if (isOperatorChar(c)) {
                    bad = true;
                } else {
                    op = eCriteriaOp::kUnqualified;
                    state = eReadState::kVersion;  // the character is read as operand text
                }
                break;
        }
    }

    if (!bad && !stop) {
        if (state == eReadState::kVersion || state == eReadState::kWord)
            completeTerm();
        else if (state == eReadState::kAfterOperator || state == eReadState::kAfterRangeDash)
            bad = true;  // an operator or a range without its version
    }

    bool anyTerm = false;
    for (const Term& t : terms_)
        if (t.op != eCriteriaOp::kOr)
            anyTerm = true;
    valid_ = !bad && anyTerm;
    if (!valid_)
        terms_.clear();
}

bool VersionCriteria::matches(const Version& v) const {
    if (!valid_)
        return false;
    for (const Term& t : terms_) {
        bool hit = false;
        switch (t.op) {
            case eCriteriaOp::kGreater:
                hit = v > t.version;
                break;
            case eCriteriaOp::kGreaterOrEqual:
                hit = v >= t.version;
                break;
            case eCriteriaOp::kLess:
                hit = v < t.version;
                break;
            case eCriteriaOp::kLessOrEqual:
                hit = v <= t.version;
                break;
            case eCriteriaOp::kAny:
                hit = true;
                break;
            case eCriteriaOp::kExact:
                hit = v == t.version;
                break;
            case eCriteriaOp::kRange:
                hit = t.lower <= v && v <= t.version;
                break;
            case eCriteriaOp::kTilde:
            case eCriteriaOp::kCaret:
            case eCriteriaOp::kWord:
            case eCriteriaOp::kOr:
            case eCriteriaOp::kUnqualified:
                hit = false;
                break;
        }
        if (hit)
            return true;
    }
    return false;
}

}  // namespace CV
