// The program's JSON records (everything but the service wire and analytics records, which
// use picojson): a thin layer over RapidJSON that reads members with clear errors and writes
// objects in insertion order. Stateless; safe on any thread for distinct documents.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace CV::json {

using Value = rapidjson::Value;
using Document = rapidjson::Document;
using Allocator = rapidjson::Document::AllocatorType;

// A member that is missing or of the wrong type, or text that does not parse.
class JsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Arrays and objects nested deeper than this are refused by parse and tryParse. Reading,
// writing and freeing a value all recurse once per level, so text from outside (a socket
// peer, a file, a page) must not choose the depth; no record of ours comes near it.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr const char* kTooDeep = "Nesting too deep";

// Parses text; throws JsonError with the parser's message and offset.
Document parse(std::string_view text);
// Parses text; nothing on failure, with the parser's message in *error when given.
std::optional<Document> tryParse(std::string_view text, std::string* error = nullptr);

// Whether the first JSON value of text nests arrays and objects deeper than limit. Reads the
// text once, without recursion and without checking it otherwise.
bool nestsDeeperThan(std::string_view text, std::size_t limit);

// Compact and indented forms.
std::string write(const Value& value);
std::string writePretty(const Value& value);

// The member of an object; throws "Object member not found: " + key.
const Value& member(const Value& object, std::string_view key);
// The member, or nullptr when it is missing (or the value is not an object).
const Value* find(const Value& object, std::string_view key);

// Typed reads of a member; missing members throw as member() does, wrong types throw
// "Bad type for member: " + key.
std::string getString(const Value& object, std::string_view key);
bool getBool(const Value& object, std::string_view key);
double getNumber(const Value& object, std::string_view key);
int64_t getInt(const Value& object, std::string_view key);  // truncates toward zero
const Value& getObject(const Value& object, std::string_view key);
const Value& getArray(const Value& object, std::string_view key);

// Adds (or replaces) a member, copying the key and, for text, the value.
void set(Value& object, std::string_view key, Value value, Allocator& a);
void set(Value& object, std::string_view key, std::string_view text, Allocator& a);
void set(Value& object, std::string_view key, const char* text, Allocator& a);
void set(Value& object, std::string_view key, bool v, Allocator& a);
void set(Value& object, std::string_view key, int v, Allocator& a);
void set(Value& object, std::string_view key, int64_t v, Allocator& a);
void set(Value& object, std::string_view key, uint64_t v, Allocator& a);
void set(Value& object, std::string_view key, double v, Allocator& a);

inline Value text(std::string_view s, Allocator& a) {
    return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
}

}  // namespace CV::json
