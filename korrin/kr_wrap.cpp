/*
 * Keeps the wrap's items by id and finds an item for a sub-path by asking the manifest for the
 * item's id first.
 */
#include "korrin/kr_wrap.h"

namespace KR_2_2 {

void KrWrap::addItem(CV::RefPtr<KrWrapItem> item) {
    if (!item)
        return;
    const std::string id = item->id();
    // An item with the same id replaces the earlier one. The id is copied before the move.
    items_[id] = std::move(item);
}

CV::RefPtr<KrWrapItem> KrWrap::find(const std::string& subPath,
                                    KrWrapManifest::ItemInfo& info) const {
    // info is reset first, so with no manifest the caller gets default info along with null.
    info = KrWrapManifest::ItemInfo();
    if (!manifest_ || !manifest_->findItem(subPath, info))
        return nullptr;
    auto it = items_.find(info.id);
    return it == items_.end() ? nullptr : it->second;
}

}  // namespace KR_2_2
