// Feeds arbitrary text to the version criteria reader and evaluates the result against a few
// versions: nothing may crash, and a criteria that did not read must match nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deployment/version_criteria.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CV::VersionCriteria criteria(text);
    const CV::Version probes[] = {CV::Version(), CV::Version(1, 0, 0, 0), CV::Version(text),
                                  CV::Version(65535, 65535, 65535, 65535)};
    for (const auto& v : probes) {
        bool hit = criteria.matches(v);
        if (hit && !criteria.isValid())
            std::abort();
    }
    if (!criteria.isValid() && !criteria.terms().empty())
        std::abort();
    CV::VersionCriteria copy(criteria.text());
    if (copy.isValid() != criteria.isValid() || copy.terms().size() != criteria.terms().size())
        std::abort();
    return 0;
}
