/*
 * Keeps typed preference entries keyed by name and stores them as a JSON document holding the
 * preference name, the version and a values array of key/type/value objects. load replaces the
 * entries only when the file's name and version match; otherwise it marks the store unreadable.
 * save writes a snapshot to a temporary file and swaps it in, first keeping an unreadable file's
 * bytes aside. A change counter compared with the last saved count tells whether the store is
 * dirty. The typed getters store the default for a missing key, and observers hear of each set and
 * each filled default.
 */
#include "foundation/preferences.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_sync.h"

namespace fs = std::filesystem;

namespace CV {
namespace {

// Numbers every store, so two stores whose files share a stem still get distinct logging component
// names, e.g. "Prefs [settings|0]" and "Prefs [settings|1]".
std::atomic<int> gStoreCounter{0};

std::string componentName(const std::string& filePath) {
    return "Prefs [" + fs::path(filePath).stem().string() + "|" +
           std::to_string(gStoreCounter.fetch_add(1)) + "]";
}

// Builds an entry from its type name and JSON value; nothing for an unknown type or a value
// of the wrong JSON type. A missing value gives the type's zero value.
PreferenceHandle makeEntry(const std::string& type, const json::Value* value) {
    if (type == "bool") {
        if (!value)
            return std::make_shared<PrefImpl<bool>>(false);
        if (!value->IsBool())
            return nullptr;
        return std::make_shared<PrefImpl<bool>>(value->GetBool());
    }
    if (type == "int") {
        if (!value)
            return std::make_shared<PrefImpl<int>>(0);
        if (!value->IsNumber())
            return nullptr;
        double d = value->GetDouble();
        // Accepts any number whose truncation fits an int, because both bounds lie one past the
        // int range. So -2147483648.9 becomes INT_MIN and 2147483647.9 becomes INT_MAX. Written as
        // a negated test, this also rejects NaN.
        if (!(d > -2147483649.0 && d < 2147483648.0))
            return nullptr;
        return std::make_shared<PrefImpl<int>>(static_cast<int>(std::trunc(d)));
    }
    if (type == "float") {
        if (!value)
            return std::make_shared<PrefImpl<float>>(0.0f);
        if (!value->IsNumber())
            return nullptr;
        return std::make_shared<PrefImpl<float>>(static_cast<float>(value->GetDouble()));
    }
    if (type == "std::string") {
        if (!value)
            return std::make_shared<PrefImpl<std::string>>();
        if (!value->IsString())
            return nullptr;
        // Copying with the explicit length keeps any embedded zero bytes in the string.
        return std::make_shared<PrefImpl<std::string>>(
            std::string(value->GetString(), value->GetStringLength()));
    }
    if (type == "Color8") {
        if (!value)
            return std::make_shared<PrefImpl<Color8>>();
        if (!value->IsString())
            return nullptr;
        // An ill-formed colour string still gives an entry, holding a default Color8, rather than
        // being refused.
        return std::make_shared<PrefImpl<Color8>>(colorFromText(value->GetString()));
    }
    if (type == "obj") {
        if (!value)
            return std::make_shared<ObjPref>();
        if (!value->IsObject())
            return nullptr;
        return std::make_shared<ObjPref>(*value);
    }
    return nullptr;
}

// The value of one hex digit in either case, or -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- entries

std::string colorToText(const Color8& c) {
    char buf[8];
    // Writes "#RRGGBB" in upper-case hex; the 8-byte buffer holds the seven characters and the
    // terminator. Example: r=255, g=0, b=16 gives "#FF0010".
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
    return buf;
}

Color8 colorFromText(const std::string& text) {
    // Only the exact form "#RRGGBB" is read, in either case, and anything else, including one bad
    // digit, gives a default Color8. Example: "#1a2B3c" gives 26, 43, 60.
    if (text.size() != 7 || text[0] != '#')
        return {};
    unsigned char parts[3];
    for (int i = 0; i < 3; ++i) {
        int hi = hexDigit(text[1 + 2 * i]);
        int lo = hexDigit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0)
            return {};
        parts[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return {parts[0], parts[1], parts[2]};
}

// Each specialisation writes only the "value" member; serializeEntries adds the key and type
// around it.
template <>
bool PrefImpl<bool>::serialize(json::Value& obj, json::Allocator& a) const {
    json::set(obj, "value", value_, a);
    return true;
}
template <>
bool PrefImpl<int>::serialize(json::Value& obj, json::Allocator& a) const {
    json::set(obj, "value", value_, a);
    return true;
}
template <>
bool PrefImpl<float>::serialize(json::Value& obj, json::Allocator& a) const {
    // The float is widened to double, because the JSON number is written as double.
    json::set(obj, "value", static_cast<double>(value_), a);
    return true;
}
template <>
bool PrefImpl<std::string>::serialize(json::Value& obj, json::Allocator& a) const {
    json::set(obj, "value", std::string_view(value_), a);
    return true;
}
template <>
bool PrefImpl<Color8>::serialize(json::Value& obj, json::Allocator& a) const {
    // Colours are written in the text form that colorFromText reads back on load.
    json::set(obj, "value", std::string_view(colorToText(value_)), a);
    return true;
}

ObjPref::ObjPref() {
    value_.SetObject();
}
// Deep-copies the object into the entry's own allocator, so the entry does not depend on how long
// the source document lives.
ObjPref::ObjPref(const json::Value& object) {
    value_.CopyFrom(object, value_.GetAllocator());
}

bool ObjPref::serialize(json::Value& obj, json::Allocator& a) const {
    // Copies into the target's allocator, so the entry's own value stays intact and can be
    // serialized again.
    json::Value copy(value_, a);
    json::set(obj, "value", std::move(copy), a);
    return true;
}

// ---------------------------------------------------------------- store

Preferences::Preferences(std::string filePath, std::string preferenceName, uint32_t version,
                         Logger& logger)
    : filePath_(std::move(filePath)),
      preferenceName_(std::move(preferenceName)),
      version_(version),
      log_(logger.getComponent(componentName(filePath_).c_str())),
      logger_(logger) {}

// Releases the logging component taken at construction, which is named uniquely per store through
// the counter.
Preferences::~Preferences() {
    logger_.removeComponent(log_);
}

size_t Preferences::size() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return entries_.size();
}

// Returns false and leaves the entries as they were when the file is missing, does not parse,
// lacks the three top-level members or names another version or preference. Every case except the
// missing file sets unreadable_, so the next save keeps the old file aside before replacing it.
bool Preferences::load() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::error_code ec;
    if (!fs::exists(filePath_, ec))
        return false;

    std::ifstream in(filePath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    auto doc = json::tryParse(text.str(), &error);
    if (!doc) {
        unreadable_ = true;
        log_->error("Parser error: " + error);
        return false;
    }
    const json::Value* version = json::find(*doc, "version");
    const json::Value* name = json::find(*doc, "preference");
    const json::Value* values = json::find(*doc, "values");
    if (!version || !name || !values || !version->IsNumber() || !name->IsString() ||
        !values->IsArray()) {
        unreadable_ = true;
        return false;
    }
    double v = version->GetDouble();
    // A non-finite version maps to -1 and a fractional one is truncated, so 3.7 counts as version
    // 3.
    long long found = std::isfinite(v) ? static_cast<long long>(v) : -1;
    if (found != static_cast<long long>(version_)) {
        unreadable_ = true;
        log_->error(
            "Unsupported version of preference file [found version: " + std::to_string(found) +
            " ] [expected version: " + std::to_string(version_) + " ] ");
        return false;
    }
    if (name->GetString() != preferenceName_) {
        unreadable_ = true;
        log_->error("Preference name does not match. Invalid file?");
        return false;
    }

    entries_.clear();
    unreadable_ = false;
    // Bumping the count before marking it saved means a save that snapshotted before this load
    // later writes an older count into savedChanges_, which leaves the store dirty.
    ++changes_;
    savedChanges_ = changes_;  // what is in memory is what the file holds
    size_t count = 0;
    // Skipped elements are those that are not objects or lack a string type. So are those whose
    // type is unknown or whose value has the wrong JSON type, and those that lack a non-empty
    // string key. A repeated key overwrites the earlier entry, and count counts each assignment.
    for (const json::Value& element : values->GetArray()) {
        if (!element.IsObject())
            continue;
        const json::Value* type = json::find(element, "type");
        if (!type || !type->IsString())
            continue;
        PreferenceHandle entry = makeEntry(type->GetString(), json::find(element, "value"));
        if (!entry)
            continue;
        const json::Value* key = json::find(element, "key");
        if (!key || !key->IsString())
            continue;
        // An empty key is the only skipped element that is logged.
        if (key->GetStringLength() == 0) {
            log_->warning("empty key supplied for pref");
            continue;
        }
        entries_[std::string(key->GetString(), key->GetStringLength())] = std::move(entry);
        ++count;
    }
    log_->info(std::to_string(count) + " preferences items found.");
    return true;
}

// Serializes a copy of the map taken under the lock, so the JSON is built without holding lock_.
bool Preferences::serialize(json::Value& obj, json::Allocator& a) const {
    return serializeEntries(entries(), obj, a);
}

// Copies the map only: the handles are shared with the store, so the entry objects themselves are
// not duplicated.
std::map<std::string, PreferenceHandle> Preferences::entries() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return entries_;
}

bool Preferences::isDirty() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return changes_ != savedChanges_;
}

// A clean store reports success without touching the file.
bool Preferences::saveIfDirty() {
    return isDirty() ? save() : true;
}

// Entries come out in key order because the map is sorted. The first entry that fails to serialize
// stops the whole call with no values member written.
bool Preferences::serializeEntries(const std::map<std::string, PreferenceHandle>& entries,
                                   json::Value& obj, json::Allocator& a) const {
    if (!obj.IsObject())
        obj.SetObject();
    json::set(obj, "preference", std::string_view(preferenceName_), a);
    json::set(obj, "version", static_cast<uint64_t>(version_), a);
    json::Value values(rapidjson::kArrayType);
    for (const auto& [key, entry] : entries) {
        json::Value item(rapidjson::kObjectType);
        if (!entry->serialize(item, a))
            return false;
        json::set(item, "key", std::string_view(key), a);
        json::set(item, "type", entry->typeName(), a);
        values.PushBack(item, a);
    }
    json::set(obj, "values", std::move(values), a);
    return true;
}

// saveLock_ is held for the whole save so two saves never interleave. lock_ is taken only briefly,
// so readers and setters keep working while the file is written.
bool Preferences::save() {
    std::lock_guard<std::mutex> saving(saveLock_);
    const std::string temporary = filePath_ + "_save";
    try {
        std::error_code ec;
        // A leftover temporary file must go first; when it cannot be removed, the save gives up.
        if (fs::exists(temporary, ec) && !fs::remove(temporary, ec)) {
            log_->error("Could not remove existing prefs save file : " + temporary);
            return false;
        }
        std::map<std::string, PreferenceHandle> snapshot;
        std::uint64_t snapshotChanges = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            snapshot = entries_;
            snapshotChanges = changes_;
        }
        json::Document doc;
        doc.SetObject();
        if (!serializeEntries(snapshot, doc, doc.GetAllocator())) {
            log_->error("Could not serialize prefs to json");
            return false;
        }
        fs::create_directories(fs::path(filePath_).parent_path(), ec);
        if (!platform::writeFileDurably(temporary, json::writePretty(doc))) {
            log_->error("Error storing : could not write " + temporary);
            return false;
        }
        bool keepAside = false;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            keepAside = unreadable_;
        }
        if (keepAside && fs::exists(filePath_, ec)) {
            // The file could not be read; keep its bytes for the user before the store
            // replaces it.
            const std::string aside = filePath_ + ".unreadable";
            fs::remove(aside, ec);
            // A hard link keeps the bytes without copying them; if linking fails a copy is tried.
            // Only when both fail does the save stop, with the temporary file left in place.
            fs::create_hard_link(filePath_, aside, ec);
            if (ec)
                fs::copy_file(filePath_, aside, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                log_->error("Could not keep unreadable prefs file as " + aside);
                return false;
            }
            log_->warning("Kept unreadable prefs file as " + aside);
        }
        if (!platform::replaceFile(temporary, filePath_)) {
            log_->error("Error replacing prefs file.");
            return false;
        }
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // After a successful replace the file is readable again, so a later save does not set it
        // aside a second time.
        unreadable_ = false;
        // Saves are serialised, so the snapshots reach the disk in order; a change made
        // after the snapshot keeps the store dirty.
        savedChanges_ = snapshotChanges;
        return true;
    } catch (const std::exception& e) {
        log_->error(std::string("Error storing : ") + e.what());
        return false;
    }
}

bool Preferences::find(const std::string& key, PreferenceHandle& out) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return false;
    out = it->second;
    return true;
}

// A null entry removes the key, and either way the change count rises, even for a key that was
// absent. Observers run after lock_ is released, under observerLock_, so an observer may read the
// store; what it reads may already differ from the entry it was given.
void Preferences::setEntry(const std::string& key, PreferenceHandle entry) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (entry)
            entries_[key] = entry;
        else
            entries_.erase(key);
        ++changes_;
    }
    std::lock_guard<std::recursive_mutex> guard(observerLock_);
    for (PreferenceObserver* o : observers_)
        o->preferenceChanged(*this, key, entry);
}

// Duplicates are allowed: an observer added twice is called twice, and removeObserver erases every
// copy.
void Preferences::addObserver(PreferenceObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(observerLock_);
    observers_.push_back(observer);
}

void Preferences::removeObserver(PreferenceObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(observerLock_);
    std::erase(observers_, observer);
}

// Inserts only when the key is absent. Observers are told and true is returned only when this call
// made the insertion.
bool Preferences::fillDefault(const std::string& key, PreferenceHandle entry) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!entries_.emplace(key, entry).second)
            return false;  // another thread stored the key meanwhile; its value wins
        ++changes_;
    }
    std::lock_guard<std::recursive_mutex> guard(observerLock_);
    for (PreferenceObserver* o : observers_)
        o->preferenceDefaulted(*this, key, entry);
    return true;
}

// Loops until it returns: when fillDefault loses a race to another thread, the next pass finds
// that thread's entry. Example: getInt on a store without "w", default 800 and no kMustExist,
// stores 800 and returns it. If "w" holds a float, it throws the bad-cast exception.
template <typename T>
T Preferences::getTyped(const std::string& key, Presence presence, const T& def) {
    for (;;) {
        PreferenceHandle entry;
        if (find(key, entry)) {
            // The stored type must be exactly T; an int entry read as float throws rather than
            // converting.
            auto typed = std::dynamic_pointer_cast<const PrefImpl<T>>(entry);
            if (!typed)
                throw PrefBadCastException("Bad cast for key " + key);
            return typed->value();
        }
        if (presence == Presence::kMustExist)
            throw PrefNotFoundException("Missing key " + key);
        if (fillDefault(key, std::make_shared<PrefImpl<T>>(def)))
            return def;
    }
}

bool Preferences::getBool(const std::string& key, Presence p, bool def) {
    return getTyped<bool>(key, p, def);
}
int Preferences::getInt(const std::string& key, Presence p, int def) {
    return getTyped<int>(key, p, def);
}
float Preferences::getFloat(const std::string& key, Presence p, float def) {
    return getTyped<float>(key, p, def);
}
std::string Preferences::getString(const std::string& key, Presence p, const std::string& def) {
    return getTyped<std::string>(key, p, def);
}
Color8 Preferences::getColor(const std::string& key, Presence p, const Color8& def) {
    return getTyped<Color8>(key, p, def);
}

// Works like getTyped but returns a deep copy in a document of its own, and retries through
// recursion instead of a loop.
json::Document Preferences::getObject(const std::string& key, Presence p, const json::Value& def) {
    json::Document out;
    PreferenceHandle entry;
    if (find(key, entry)) {
        auto typed = std::dynamic_pointer_cast<const ObjPref>(entry);
        if (!typed)
            throw PrefBadCastException("Bad cast for key " + key);
        out.CopyFrom(typed->value(), out.GetAllocator());
        return out;
    }
    if (p == Presence::kMustExist)
        throw PrefNotFoundException("Missing key " + key);
    if (!fillDefault(key, std::make_shared<ObjPref>(def)))
        return getObject(key, p, def);  // another thread stored the key meanwhile
    out.CopyFrom(def, out.GetAllocator());
    return out;
}

// Each setter stores a new entry object, so handles obtained earlier through find keep the old
// value.
void Preferences::setBool(const std::string& k, bool v) {
    setEntry(k, std::make_shared<PrefImpl<bool>>(v));
}
void Preferences::setInt(const std::string& k, int v) {
    setEntry(k, std::make_shared<PrefImpl<int>>(v));
}
void Preferences::setFloat(const std::string& k, float v) {
    setEntry(k, std::make_shared<PrefImpl<float>>(v));
}
void Preferences::setString(const std::string& k, const std::string& v) {
    setEntry(k, std::make_shared<PrefImpl<std::string>>(v));
}
void Preferences::setColor(const std::string& k, const Color8& v) {
    setEntry(k, std::make_shared<PrefImpl<Color8>>(v));
}
void Preferences::setObject(const std::string& k, const json::Value& v) {
    setEntry(k, std::make_shared<ObjPref>(v));
}

}  // namespace CV
