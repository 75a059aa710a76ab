/*
 * Wraps RapidJSON for the program's JSON records. parse and tryParse first run nestsDeeperThan as
 * a cheap check without recursion, then let RapidJSON read only the first value; parse turns
 * tryParse's message into a JsonError. Reads pass through find, then member, then a typed getter:
 * a missing member throws from member and a wrong type from badType. set replaces an existing
 * member in place and appends a new one otherwise, so the order of first insertion is kept; the
 * typed overloads wrap their value and defer to the Value form.
 */
#include "foundation/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace CV::json {
namespace {

// The key is wrapped as a non-owning reference with an explicit length, so no allocator is needed
// and the key need not end in a zero byte.
Value::ConstMemberIterator findMember(const Value& object, std::string_view key) {
    return object.FindMember(
        Value(rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size()))));
}

[[noreturn]] void badType(std::string_view key) {
    throw JsonError("Bad type for member: " + std::string(key));
}

}  // namespace

// Counts only open arrays and objects. Example with limit 1: "[[1]]" reaches depth 1 at the first
// '[' and 2 at the second, which is over the limit, so the result is true; "[1]" ends at depth 0
// and gives false.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Inside a string only escapes and the closing quote matter, so brackets in text such as
        // "[[" never count; a backslash skips the next character, so \" does not end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > limit)
                    return true;
                break;
            // A closer seen before any opener (text "]") gives false and leaves the error for the
            // parser to report.
            case ']':
            case '}':
                // The first value ends here; whatever follows is not read by the parser.
                if (depth == 0 || --depth == 0)
                    return false;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            default:
                // A scalar at the top: nothing nests.
                if (depth == 0)
                    return false;
                break;
        }
    }
    // Text that runs out inside an open value never passed the limit; unterminated text is
    // rejected later by the parser.
    return false;
}

// *error is written only on failure; on success it is left as the caller gave it.
std::optional<Document> tryParse(std::string_view text, std::string* error) {
    if (nestsDeeperThan(text, kMaxDepth)) {
        if (error)
            *error =
                std::string(kTooDeep) + " (more than " + std::to_string(kMaxDepth) + " levels)";
        return std::nullopt;
    }
    Document doc;
    // Not kParseFullPrecisionFlag: RapidJSON 1.1's exact path reaches undefined behaviour
    // on input such as "0e302"; the default path may read a 17-digit double one step off.
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
    if (doc.HasParseError()) {
        if (error)
            *error = std::string(rapidjson::GetParseError_En(doc.GetParseError())) +
                     " (at offset " + std::to_string(doc.GetErrorOffset()) + ")";
        return std::nullopt;
    }
    return doc;
}

Document parse(std::string_view text) {
    std::string error;
    auto doc = tryParse(text, &error);
    if (!doc)
        throw JsonError(error);
    return std::move(*doc);
}

std::string write(const Value& value) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    value.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

std::string writePretty(const Value& value) {
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
    w.SetIndent(' ', 2);
    value.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

const Value* find(const Value& object, std::string_view key) {
    // Non-objects (arrays, scalars, null) give nullptr instead of reaching FindMember, which
    // requires an object.
    if (!object.IsObject())
        return nullptr;
    auto it = findMember(object, key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

const Value& member(const Value& object, std::string_view key) {
    const Value* v = find(object, key);
    if (!v)
        throw JsonError("Object member not found: " + std::string(key));
    return *v;
}

std::string getString(const Value& object, std::string_view key) {
    const Value& v = member(object, key);
    if (!v.IsString())
        badType(key);
    return std::string(v.GetString(), v.GetStringLength());
}

bool getBool(const Value& object, std::string_view key) {
    const Value& v = member(object, key);
    if (!v.IsBool())
        badType(key);
    return v.GetBool();
}

double getNumber(const Value& object, std::string_view key) {
    const Value& v = member(object, key);
    if (!v.IsNumber())
        badType(key);
    return v.GetDouble();
}

// Example: 3 takes the Int64 path; 3.7 becomes 3 and -2.9 becomes -2; a uint64 such as
// 18446744073709551615 is no Int64, and its double of about 1.8e19 fails the range check.
int64_t getInt(const Value& object, std::string_view key) {
    const Value& v = member(object, key);
    if (v.IsInt64())
        return v.GetInt64();
    if (!v.IsNumber())
        badType(key);
    double d = v.GetDouble();
    // The bounds keep the cast inside int64's range, about ±9.22e18. The negated form also rejects
    // NaN.
    if (!(d > -9.2e18 && d < 9.2e18))
        badType(key);
    return static_cast<int64_t>(d);
}

const Value& getObject(const Value& object, std::string_view key) {
    const Value& v = member(object, key);
    if (!v.IsObject())
        badType(key);
    return v;
}

const Value& getArray(const Value& object, std::string_view key) {
    const Value& v = member(object, key);
    if (!v.IsArray())
        badType(key);
    return v;
}

void set(Value& object, std::string_view key, Value value, Allocator& a) {
    if (!object.IsObject())
        object.SetObject();
    auto it = object.FindMember(
        Value(rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size()))));
    if (it != object.MemberEnd()) {
        it->value = std::move(value);
        return;
    }
    // The key is copied with allocator a. RapidJSON's AddMember moves value in, leaving the local
    // null.
    object.AddMember(text(key, a), value, a);
}

void set(Value& object, std::string_view key, std::string_view s, Allocator& a) {
    set(object, key, text(s, a), a);
}
// A null pointer stores an empty string.
void set(Value& object, std::string_view key, const char* s, Allocator& a) {
    set(object, key, text(s ? std::string_view(s) : std::string_view(), a), a);
}
void set(Value& object, std::string_view key, bool v, Allocator& a) {
    set(object, key, Value(v), a);
}
void set(Value& object, std::string_view key, int v, Allocator& a) {
    set(object, key, Value(v), a);
}
void set(Value& object, std::string_view key, int64_t v, Allocator& a) {
    set(object, key, Value(v), a);
}
void set(Value& object, std::string_view key, uint64_t v, Allocator& a) {
    set(object, key, Value(v), a);
}
void set(Value& object, std::string_view key, double v, Allocator& a) {
    set(object, key, Value(v), a);
}

}  // namespace CV::json
