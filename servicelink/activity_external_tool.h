// The reports of a helper tool that the service relays on the event stream:
// ExternalToolProgress ("sys.helpertool.progress") and ExternalToolCompletion
// ("sys.helpertool.completion"). Every value travels as a JSON string; reading converts them
// and rejects the record as a whole when a key is missing or a value does not convert.
// Writing produces the same all-string form (the helper and the service use it). Plain
// value records, used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/serializable.h"

namespace CV {

struct ExternalToolProgress : public Serializable, public Deserializable {
    std::string operation;         // "tool_operation"
    std::string sourceDetails;     // "tool_sourceDetails"
    std::int64_t taskId = 0;       // "tool_taskId": double quotes removed, then decimal
    std::string targetIdentifier;  // "tool_targetIdentifier"
    std::string targetVersion;     // "tool_targetVersion"
    std::int64_t progress = 0;     // "tool_progress", decimal
    std::int64_t total = 0;        // "tool_total", decimal
    std::string progressText;      // "tool_progressText"

    bool deserialize(const json::Value& obj) override;
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;
};

struct ExternalToolCompletion : public Serializable, public Deserializable {
    std::string operation;         // "tool_operation"
    std::string sourceDetails;     // "tool_sourceDetails"
    std::int64_t taskId = 0;       // "tool_taskId", as in the progress record
    std::string targetIdentifier;  // "tool_targetIdentifier"
    std::string targetVersion;     // "tool_targetVersion"
    bool hasAborted = false;       // "tool_hasAborted": "0", "+0", "-0" or "1", "+1"
    bool hasFailed = false;        // "tool_hasFailed": as "tool_hasAborted"
    std::string errorDescription;  // "tool_errorDescription"
    std::string errorContext;      // "tool_errorContext"
    std::string errorCode;         // "tool_errorCode"

    bool deserialize(const json::Value& obj) override;
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;
};

// The conversions of the helper-tool values; nothing when the text does not convert.
// A decimal integer: an optional sign and one or more digits, nothing else, in range.
std::optional<std::int64_t> parseToolInteger(std::string_view text);
// "0", "+0", "-0" → false; "1", "+1" → true.
std::optional<bool> parseToolFlag(std::string_view text);

}  // namespace CV
