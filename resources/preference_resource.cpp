/*
 * Serves a preference store over the request path. handle gathers the key from the remaining path
 * segments, then routes GET without a key to getAll, GET with a key to getOne and PUT with a key
 * to put. Values travel as the JSON each entry writes under "value" when serialized: entryValue
 * extracts that, and entryFor builds a new entry from a request body, typed after any entry
 * already under the key. The store pointer is atomic so it can be swapped while requests run; each
 * request reads it once and uses that store throughout.
 */
#include "resources/preference_resource.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include "foundation/logger.h"
#include "foundation/preferences.h"
#include "foundation/url.h"

namespace CV {
namespace {

// The entry's value as JSON (what the store writes as its "value").
bool entryValue(const Preference& entry, json::Value& out, json::Allocator& alloc) {
    // The entry writes itself into a temporary object. Its value is deep-copied into the caller's
    // allocator because the holder is freed on return.
    json::Value holder(rapidjson::kObjectType);
    if (!entry.serialize(holder, alloc))
        return false;
    const json::Value* value = json::find(holder, "value");
    if (!value)
        return false;
    out.CopyFrom(*value, alloc);
    return true;
}

bool isIntegral(const json::Value& v) {
    if (v.IsInt())
        return true;
    if (!v.IsNumber())
        return false;
    const double d = v.GetDouble();
    // Only whole numbers that fit an int pass, so 3.0 counts and 3.5 or 3e9 do not; each bound is
    // one beyond INT_MIN or INT_MAX, so both limits themselves pass.
    return d == std::trunc(d) && d > -2147483649.0 && d < 2147483648.0;
}

// The entry for the value: of the existing entry's type when there is one, else of the
// value's own type. Nothing when the value does not fit.
PreferenceHandle entryFor(const json::Value& value, const Preference* existing) {
    const std::string type = existing ? existing->typeName() : "";
    // Without an existing type the checks run bool, integral, any number, string, object, so 5
    // becomes an int and 5.5 a float. With an existing type a mismatch gives nothing, e.g. 5.5 for
    // an int key or 5 for a string key; a float key also takes whole numbers.
    if (type == "bool" || (type.empty() && value.IsBool()))
        return value.IsBool() ? std::make_shared<PrefImpl<bool>>(value.GetBool()) : nullptr;
    if (type == "int" || (type.empty() && isIntegral(value)))
        return isIntegral(value)
                   ? std::make_shared<PrefImpl<int>>(static_cast<int>(value.GetDouble()))
                   : nullptr;
    if (type == "float" || (type.empty() && value.IsNumber()))
        return value.IsNumber()
                   ? std::make_shared<PrefImpl<float>>(static_cast<float>(value.GetDouble()))
                   : nullptr;
    if (type == "Color8") {
        if (!value.IsString())
            return nullptr;
        const std::string text(value.GetString(), value.GetStringLength());
        // Anything but "#RRGGBB" would silently read as black: refuse it instead.
        if (text.size() != 7 || text[0] != '#' ||
            !std::all_of(text.begin() + 1, text.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return nullptr;
        return std::make_shared<PrefImpl<Color8>>(colorFromText(text));
    }
    if (type == "std::string" || (type.empty() && value.IsString()))
        return value.IsString() ? std::make_shared<PrefImpl<std::string>>(
                                      std::string(value.GetString(), value.GetStringLength()))
                                : nullptr;
    if (type == "obj" || (type.empty() && value.IsObject()))
        return value.IsObject() ? std::make_shared<ObjPref>(value) : nullptr;
    return nullptr;  // null, arrays, or a type the store does not know
}

void reply(const ServerRequest& request, const json::Value& value) {
    if (const auto& writer = request.writer()) {
        writer->setContentType("application/json");
        writer->write(json::write(value));
    }
}

LoggingComponent* log() {
    // Looked up once, on the first call; later calls reuse the component.
    static LoggingComponent* component = Logger::instance().getComponent("UserPrefs");
    return component;
}

}  // namespace

PreferenceResource::PreferenceResource(Preferences* store) : store_(store) {}

HandlerStatus PreferenceResource::handle(const RefPtr<ServerRequest>& request) {
    Preferences* store = store_.load();
    if (!store)
        return kStatusBadRequest;
    const auto& segments = request->segments();
    std::string key;
    // Each segment from the route index on is decoded on its own and joined with "/", so the
    // segments "ui" and "a%2Fb" give the key "ui/a/b".
    for (auto i = static_cast<std::size_t>(request->routeIndex()); i < segments.size(); ++i)
        key += (key.empty() ? "" : "/") + Url::percentDecode(segments[i]);
    // Moves the route index past the last segment, because the whole rest of the path is the key.
    request->setRouteIndex(segments.size());

    switch (request->method()) {
        case kMethodGet:
            return key.empty() ? getAll(*store, *request) : getOne(*store, key, *request);
        case kMethodPut:
            return key.empty() ? kStatusBadRequest : put(*store, key, *request);
        default:
            return kStatusNotImplemented;
    }
}

HandlerStatus PreferenceResource::getAll(Preferences& store, const ServerRequest& request) {
    json::Document doc(rapidjson::kObjectType);
    auto& alloc = doc.GetAllocator();
    for (const auto& [key, entry] : store.entries()) {
        json::Value value;
        // Entries that are null or cannot serialize are left out of the object rather than failing
        // the whole answer.
        if (entry && entryValue(*entry, value, alloc))
            json::set(doc, key, std::move(value), alloc);
    }
    reply(request, doc);
    return kStatusHandled;
}

HandlerStatus PreferenceResource::getOne(Preferences& store, const std::string& key,
                                         const ServerRequest& request) {
    PreferenceHandle entry;
    if (!store.find(key, entry) || !entry)
        return kStatusNotFound;
    // The document only lends its allocator to the copied value, which is written before the
    // document goes.
    json::Document doc;
    json::Value value;
    if (!entryValue(*entry, value, doc.GetAllocator()))
        return kStatusFailure;
    reply(request, value);
    return kStatusHandled;
}

HandlerStatus PreferenceResource::put(Preferences& store, const std::string& key,
                                      const ServerRequest& request) {
    json::Document body;
    if (!request.readJson(body))
        return kStatusBadRequest;
    PreferenceHandle existing;
    // A missing key leaves existing null, so the body's own type decides the entry's type.
    store.find(key, existing);
    PreferenceHandle entry = entryFor(body, existing.get());
    if (!entry)
        return kStatusBadRequest;
    store.setEntry(key, entry);
    // The store's owner (AppPreferences) saves a set value at once; a store without one is
    // saved here. Either way the value is on disk before the answer leaves.
    if (!store.saveIfDirty()) {
        LogLine(log(), kLogError) << "Could not save the preference " << key;
        return kStatusFailure;
    }
    // The answer is the value as converted to the entry's type, e.g. 3.0 sent to an int key is
    // stored as the int 3.
    json::Value value;
    json::Document doc;
    if (entryValue(*entry, value, doc.GetAllocator()))
        reply(request, value);
    return kStatusHandled;
}

}  // namespace CV
