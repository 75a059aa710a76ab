// Feeds arbitrary text to the reader of the service's analytics replies. Reading may refuse;
// a record that reads must write itself back and read back to the same members.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/tl_analytics_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolvaHub::TlAnalyticsResponse reply;
    if (!reply.readText(std::string(reinterpret_cast<const char*>(data), size)))
        return 0;
    std::string text;
    reply.toString(text);
    TolvaHub::TlAnalyticsResponse again;
    if (!again.readText(text) || again.sessionId != reply.sessionId ||
        again.statusDescription != reply.statusDescription ||
        (again.statusCode != reply.statusCode && reply.statusCode == reply.statusCode))
        std::abort();
    return 0;
}
