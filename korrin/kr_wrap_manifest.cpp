/*
 * Reads a wrap manifest from JSON into a table keyed by subPath. KrWrapManifest::read walks
 * identity, properties and the items array, calling ItemInfo::read for each entry and addItem for
 * each entry that reads.
 */
#include "korrin/kr_wrap_manifest.h"

namespace KR_2_2 {

bool KrWrapManifest::ItemInfo::read(const CV::json::Value& obj) {
    // Any exception from the json helpers while reading a required member turns into false.
    try {
        id = CV::json::getString(obj, "id");
        subPath = CV::json::getString(obj, "subPath");
        mimeType = CV::json::getString(obj, "mimeType");
        const auto* original = CV::json::find(obj, "originalPath");
        originalPath = original && original->IsString() ? original->GetString() : "";
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool KrWrapManifest::read(const CV::json::Value& value) {
    try {
        const auto& identity = CV::json::member(value, "identity");
        // A kind that is present but not a string fails the whole read; name and fileRoot are
        // taken only when they are strings.
        if (const auto* kind = CV::json::find(identity, "kind"); kind && !kind->IsString())
            return false;
        if (const auto* name = CV::json::find(identity, "name"); name && name->IsString())
            setName(name->GetString());
        const auto& properties = CV::json::member(value, "properties");
        if (const auto* root = CV::json::find(properties, "fileRoot"); root && root->IsString())
            setFileRoot(root->GetString());
        const auto& items = CV::json::getArray(value, "items");
        for (const auto& entry : items.GetArray()) {
            ItemInfo info;
            if (!info.read(entry))
                return false;
            addItem(info);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void KrWrapManifest::addItem(const ItemInfo& info) {
    // A later entry with the same subPath replaces the earlier one.
    items_[info.subPath] = info;
}

bool KrWrapManifest::findItem(const std::string& subPath, ItemInfo& out) const {
    auto it = items_.find(subPath);
    // On a miss, out keeps its previous contents.
    if (it == items_.end())
        return false;
    out = it->second;
    return true;
}

}  // namespace KR_2_2
