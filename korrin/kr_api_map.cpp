/*
 * Builds two views of the same map: serialize writes a JSON object holding the name and a "paths"
 * array for a handler_map reply, and toString writes a readable listing.
 */
#include "korrin/kr_api_map.h"

namespace KR_2_2 {

bool KrApiMap::serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    CV::json::set(obj, "name", name, alloc);
    CV::json::Value list(rapidjson::kArrayType);
    for (const auto& p : paths)
        list.PushBack(CV::json::text(p, alloc), alloc);
    CV::json::set(obj, "paths", std::move(list), alloc);
    return true;
}

std::string KrApiMap::toString() const {
    std::string out = name + "\n";
    for (const auto& p : paths)
        out += "    " + p + "\n";
    return out;
}

}  // namespace KR_2_2
