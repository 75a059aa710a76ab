// Feeds arbitrary JSON text to the readers of the helper tool's progress and completion
// reports. A report that reads must write and read back to the same values; nothing may
// crash or leak.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "servicelink/activity_external_tool.h"

namespace {

template <typename Record>
void roundTrip(const CV::json::Value& body) {
    Record r;
    if (!r.deserialize(body))
        return;
    CV::json::Document out;
    out.SetObject();
    r.serialize(out, out.GetAllocator());
    Record back;
    if (!back.deserialize(out))
        std::abort();
    CV::json::Document again;
    again.SetObject();
    back.serialize(again, again.GetAllocator());
    if (out != again)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = CV::json::tryParse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc)
        return 0;
    roundTrip<CV::ExternalToolProgress>(*doc);
    roundTrip<CV::ExternalToolCompletion>(*doc);
    for (const char* key : {"tool_taskId", "tool_progress", "tool_hasFailed"}) {
        if (const CV::json::Value* v = CV::json::find(*doc, key); v && v->IsString()) {
            std::string_view text(v->GetString(), v->GetStringLength());
            (void)CV::parseToolInteger(text);
            (void)CV::parseToolFlag(text);
        }
    }
    return 0;
}
