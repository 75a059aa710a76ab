// Feeds arbitrary bytes to the reader of hand-over records (what a second copy sends to the
// running one) and to the URL reading of a record: nothing may crash or read out of bounds,
// and a record that parses must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url_hand_over.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view wire(reinterpret_cast<const char*>(data), size);
    if (size >= platform::UrlHandOver::kHeaderBytes) {
        unsigned char head[platform::UrlHandOver::kHeaderBytes];
        for (size_t i = 0; i < sizeof head; ++i)
            head[i] = data[i];
        (void)platform::UrlHandOver::parseHeader(head);
    }
    auto record = platform::UrlHandOver::parse(wire);
    if (!record)
        return 0;
    if (platform::UrlHandOver::encode(*record) != wire)
        std::abort();
    if (auto url = platform::UrlHandOver::urlFromRecord(*record)) {
        if (url->size() > platform::UrlHandOver::kUrlRecordBytes)
            std::abort();
    }
    return 0;
}
