// Feeds arbitrary JSON text to the package manifest reader. A manifest that reads must write
// without throwing, its written form must read back, and writing that again must give the
// same text. Nothing may crash or leak, whatever the text holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deployment/package_manifest.h"
#include "foundation/logger.h"

namespace {

std::string written(const CV::PackageManifest& m) {
    CV::json::Document doc;
    doc.SetObject();
    m.serialize(doc, doc.GetAllocator());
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

    std::string first = written(manifest);
    CV::PackageManifest again;
    if (!again.deserialize(CV::json::parse(first)))
        std::abort();
    if (written(again) != first)
        std::abort();

    CV::PackageManifest copy(manifest);
    if (!(copy == manifest))
        std::abort();
    return 0;
}
