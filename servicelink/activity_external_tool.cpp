/*
 * Converts the helper tool's progress and completion reports between their all-string JSON form
 * and typed records. The anonymous helpers read one member and convert it with parseToolInteger or
 * parseToolFlag, throwing json::JsonError naming the key when the text does not convert. Each
 * deserialize fills a temporary record through them inside one try block and copies it into *this
 * only after every member has been read. Each serialize writes every field back as a JSON string,
 * in the form the same parsers accept.
 */
#include "servicelink/activity_external_tool.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace CV {
namespace {

[[noreturn]] void badValue(std::string_view key) {
    throw json::JsonError("Bad value for member: " + std::string(key));
}

// Throws rather than returning a default, so one bad member fails the whole record in deserialize.
std::int64_t integerOf(const json::Value& obj, std::string_view key) {
    auto v = parseToolInteger(json::getString(obj, key));
    if (!v)
        badValue(key);
    return *v;
}

bool flagOf(const json::Value& obj, std::string_view key) {
    auto v = parseToolFlag(json::getString(obj, key));
    if (!v)
        badValue(key);
    return *v;
}

// The task id may arrive with the quotes of an earlier encoding still inside the string.
std::int64_t taskIdOf(const json::Value& obj) {
    // Every double quote is removed, wherever it stands: the text "42" with its quotes becomes 42,
    // and 4"2 also becomes 42.
    std::string text = json::getString(obj, "tool_taskId");
    std::erase(text, '"');
    auto v = parseToolInteger(text);
    if (!v)
        badValue("tool_taskId");
    return *v;
}

void setText(json::Value& obj, const char* key, const std::string& v, json::Allocator& a) {
    json::set(obj, key, v, a);
}

}  // namespace

// Accepts exactly an optional '+' or '-' followed by one or more ASCII digits; spaces, an empty
// text or a lone sign give nothing.
std::optional<std::int64_t> parseToolInteger(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return std::nullopt;
    // Accumulate as a negative number, which reaches the full range of int64.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        // Rejects the digit when value * 10 - digit would go below kMin; integer division rounds
        // the negative quotient toward zero, which is the bound needed. For
        // "-9223372036854775809", value is -922337203685477580 before the last digit and (kMin +
        // 9) / 10 is -922337203685477579, so it returns nothing; with a last digit of 8 the bound
        // is equal and kMin is reached.
        if (value < (kMin + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The positive text "9223372036854775808" accumulates to exactly kMin, whose negation does not
    // fit, so it is rejected while the same digits with '-' are accepted.
    if (value == kMin)
        return std::nullopt;
    return -value;
}

// Only these five exact texts convert; "-1", "01" or " 1" give nothing.
std::optional<bool> parseToolFlag(std::string_view text) {
    if (text == "0" || text == "+0" || text == "-0")
        return false;
    if (text == "1" || text == "+1")
        return true;
    return std::nullopt;
}

bool ExternalToolProgress::deserialize(const json::Value& obj) {
    try {
        // Filled apart from *this so that a failure leaves the record as it was.
        ExternalToolProgress r;
        r.operation = json::getString(obj, "tool_operation");
        r.sourceDetails = json::getString(obj, "tool_sourceDetails");
        r.taskId = taskIdOf(obj);
        r.targetIdentifier = json::getString(obj, "tool_targetIdentifier");
        r.targetVersion = json::getString(obj, "tool_targetVersion");
        r.progress = integerOf(obj, "tool_progress");
        r.total = integerOf(obj, "tool_total");
        r.progressText = json::getString(obj, "tool_progressText");
        *this = std::move(r);
        return true;
    } catch (const std::exception&) {
        // Any std::exception from a getter or a conversion becomes false; no partial values reach
        // the record.
        return false;
    }
}

// Always returns true; an obj that is not yet an object is first turned into an empty one.
bool ExternalToolProgress::serialize(json::Value& obj, json::Allocator& a) const {
    if (!obj.IsObject())
        obj.SetObject();
    setText(obj, "tool_operation", operation, a);
    setText(obj, "tool_sourceDetails", sourceDetails, a);
    // Numbers are written as plain decimal text with no quotes inside, which taskIdOf and
    // integerOf read back unchanged.
    setText(obj, "tool_taskId", std::to_string(taskId), a);
    setText(obj, "tool_targetIdentifier", targetIdentifier, a);
    setText(obj, "tool_targetVersion", targetVersion, a);
    setText(obj, "tool_progress", std::to_string(progress), a);
    setText(obj, "tool_total", std::to_string(total), a);
    setText(obj, "tool_progressText", progressText, a);
    return true;
}

// Reads the same five shared members as the progress record, then two flags and three error texts;
// a flag outside the accepted texts rejects the whole record.
bool ExternalToolCompletion::deserialize(const json::Value& obj) {
    try {
        ExternalToolCompletion r;
        r.operation = json::getString(obj, "tool_operation");
        r.sourceDetails = json::getString(obj, "tool_sourceDetails");
        r.taskId = taskIdOf(obj);
        r.targetIdentifier = json::getString(obj, "tool_targetIdentifier");
        r.targetVersion = json::getString(obj, "tool_targetVersion");
        r.hasAborted = flagOf(obj, "tool_hasAborted");
        r.hasFailed = flagOf(obj, "tool_hasFailed");
        r.errorDescription = json::getString(obj, "tool_errorDescription");
        r.errorContext = json::getString(obj, "tool_errorContext");
        r.errorCode = json::getString(obj, "tool_errorCode");
        *this = std::move(r);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ExternalToolCompletion::serialize(json::Value& obj, json::Allocator& a) const {
    if (!obj.IsObject())
        obj.SetObject();
    setText(obj, "tool_operation", operation, a);
    setText(obj, "tool_sourceDetails", sourceDetails, a);
    setText(obj, "tool_taskId", std::to_string(taskId), a);
    setText(obj, "tool_targetIdentifier", targetIdentifier, a);
    setText(obj, "tool_targetVersion", targetVersion, a);
    // Flags are written as "1" or "0", two of the texts parseToolFlag accepts.
    setText(obj, "tool_hasAborted", hasAborted ? "1" : "0", a);
    setText(obj, "tool_hasFailed", hasFailed ? "1" : "0", a);
    setText(obj, "tool_errorDescription", errorDescription, a);
    setText(obj, "tool_errorContext", errorContext, a);
    setText(obj, "tool_errorCode", errorCode, a);
    return true;
}

}  // namespace CV
