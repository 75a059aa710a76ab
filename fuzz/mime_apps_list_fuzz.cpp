// Feeds arbitrary text to the update of a user's mimeapps.list (a file any program may have
// written): nothing may crash, the result must name our handler for both schemes, and a
// second update must change nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/url_schemes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"x-scheme-handler/corvane", "tolva-app.desktop"},
        {"x-scheme-handler/tlapp", "tolva-app.desktop"}};
    std::string once = CV::withDefaultApplications(text, keys);
    for (const auto& [key, value] : keys)
        if (once.find(key + "=" + value + "\n") == std::string::npos)
            std::abort();
    if (CV::withDefaultApplications(once, keys) != once)
        std::abort();
    (void)CV::desktopEntryText(text);
    return 0;
}
