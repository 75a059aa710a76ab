// Feeds arbitrary bytes to the reader of routing-table dumps.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/connectivity_tracking_strategy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so reads past its end are caught.
    std::vector<std::uint8_t> copy(data, data + size);
    CV::scanRouteDump(copy.data(), copy.size());
    return 0;
}
