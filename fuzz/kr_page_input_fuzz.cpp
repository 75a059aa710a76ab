// What a page (any page, of any origin) can hand the web view controller: binding payloads,
// addresses it navigates to or requests, and base64 request bodies. None may crash it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/url.h"
#include "korrin/kr_base64.h"
#include "korrin/kr_chromium_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using KR_2_2::KrChromiumController;
    (void)KrChromiumController::readBridgePayload(text);
    std::string path;
    try {
        (void)KrChromiumController::classifyLocal(text, path);
    } catch (const CV::UrlException&) {
    }
    try {
        (void)KrChromiumController::isBrowserScheme(text);
    } catch (const CV::UrlException&) {
    }
    (void)KrChromiumController::withEndpointId(text, text);
    (void)KrChromiumController::methodValue(text);
    if (auto bytes = KR_2_2::base64Decode(text)) {
        // What decodes must encode back to the same text.
        if (KR_2_2::base64Encode(*bytes) != text)
            __builtin_trap();
    }
    return 0;
}
