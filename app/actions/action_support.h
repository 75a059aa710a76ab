// Small helpers shared by the action handlers: typed reads of a request body that treat a
// missing or mistyped member as absent, the JSON reply object, and the analytics event names.
// Plain functions and values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "foundation/server_request.h"
#include "resources/action_resource.h"

namespace CV::actions {

inline constexpr const char* kAppRequestEvent = "net.tolva.app-manager.apprequest.";
inline constexpr const char* kInvalidBody = "Invalid body. Must contain action and item details.";

// A member's text, or fallback when it is missing or not text.
std::string text(const json::Value& object, const char* key, const std::string& fallback = {});
// A member's number, or nothing.
std::optional<double> number(const json::Value& object, const char* key);
bool flag(const json::Value& object, const char* key, bool fallback = false);
// A member that is an object, or null.
const json::Value* object(const json::Value& parent, const char* key);

// The reply under construction: a JSON object written to the request's writer by send().
class Reply {
  public:
    Reply() : doc_(rapidjson::kObjectType) {}
    template <typename T>
    Reply& set(const char* key, T&& value) {
        json::set(doc_, key, std::forward<T>(value), doc_.GetAllocator());
        return *this;
    }
    // Sets a member to a copy of a JSON value.
    Reply& setValue(const char* key, const json::Value& value);
    json::Allocator& allocator() { return doc_.GetAllocator(); }
    // Writes the object; with a status other than 0 it is set on the writer too.
    void send(const ServerRequest& request, int status = 0) const;

  private:
    json::Document doc_;
};

}  // namespace CV::actions
