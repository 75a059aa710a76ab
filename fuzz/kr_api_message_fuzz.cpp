// Reads arbitrary text as a page bridge message, writes it back and reads that again: the
// second read must succeed and give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korrin/kr_api_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KR_2_2::KrApiMessage m;
    if (!m.readText(std::string_view(reinterpret_cast<const char*>(data), size)))
        return 0;
    const std::string text = m.toText();
    KR_2_2::KrApiMessage again;
    if (!again.readText(text) || again.toText() != text)
        std::abort();
    return 0;
}
