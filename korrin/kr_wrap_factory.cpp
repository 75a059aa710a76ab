/*
 * Builds KrWrap objects: createWrap gives an empty wrap, and buildGeneratedWrap parses a manifest
 * text, attaches the manifest and adds one item per generated row.
 */
#include "korrin/kr_wrap_factory.h"

#include "foundation/logger.h"

namespace KR_2_2 {

CV::RefPtr<KrWrap> KrWrapFactory::createWrap() {
    return CV::makeRef<KrWrap>();
}

CV::RefPtr<KrWrap> KrWrapFactory::buildGeneratedWrap(std::string_view manifestText,
                                                     std::span<const KrGeneratedItem> items) {
    auto wrap = CV::makeRef<KrWrap>();
    auto manifest = CV::makeRef<KrWrapManifest>();
    bool ok = false;
    if (auto doc = CV::json::tryParse(manifestText))
        ok = manifest->read(*doc);
    // A manifest that fails to parse or read is logged but still attached, so the wrap keeps
    // whatever entries were read before the failure.
    if (!ok)
        CV::Logger::instance().getComponent("KrWrap")->error(
            "wrap manifest did not read completely: " + manifest->name());
    wrap->setManifest(manifest);
    for (const auto& row : items) {
        if (!row.id)
            continue;
        wrap->addItem(CV::makeRef<KrWrapItem>(row.id, row.begin,
                                              static_cast<std::uint64_t>(row.end - row.begin)));
    }
    return wrap;
}

}  // namespace KR_2_2
