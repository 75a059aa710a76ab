// Feeds arbitrary JSON text to the package manifest reader. A manifest that reads must write
// without throwing, its written form must read back, and writing that again must give the
// same text (content ranks aside: a double may read back one step off). Nothing may crash or
// leak, whatever the text holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deployment/package_manifest.h"
#include "foundation/logger.h"

namespace {

// The manifest with every variation's rank (at any depth) set to 0.
template <typename M>
M withoutRanks(const M& m) {
    M out(m);
    for (const auto& [name, variation] : m.contentVariations()) {
        CV::PackageVariationManifest v = withoutRanks(*variation);
        v.setContentRank(0);
        out.setContentVariation(name, v);
    }
    return out;
}

std::string written(const CV::PackageManifest& m) {
    CV::json::Document doc;
    doc.SetObject();
    withoutRanks(m).serialize(doc, doc.GetAllocator());
    return CV::json::write(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // Every rejected manifest is logged; the fuzzer would spend its time writing lines.
        CV::Logger::instance().getComponent("PackageManifest")->setLevel(CV::kLogCritical + 1);
        return true;
    }();
    (void)quiet;

    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = CV::json::tryParse(text);
    if (!doc)
        return 0;

    CV::PackageManifest manifest;
    if (!manifest.deserialize(*doc))
        return 0;
    CV::json::Document summary;
    summary.SetObject();
    manifest.serializeSummary(summary, summary.GetAllocator());

    CV::json::Document out;
    out.SetObject();
    manifest.serialize(out, out.GetAllocator());
    CV::PackageManifest again;
    if (!again.deserialize(out))
        std::abort();
    std::string first = written(manifest);
    if (written(again) != first)
        std::abort();

    CV::PackageManifest copy(manifest);
    if (!(copy == manifest))
        std::abort();
    return 0;
}
