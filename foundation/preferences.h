// Typed key-value stores kept in JSON files: CV::Preferences holds one store, loads it once,
// hands out typed values (creating missing keys with their defaults) and tells its observers
// about every change. Writing is atomic: a "_save" file is written, flushed to disk and
// renamed over the store. The store knows whether it holds changes not yet on disk (dirty),
// so that defaults filled in by reads can be saved together later (saveIfDirty) while values
// that someone sets are saved at once by the observer that owns the files.
//
// Threads: any thread may read or write. The store lock guards the entries and is held for
// the whole of load(); observers are called under the observer lock, outside the store lock;
// saves of one store are serialised by the save lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/logger.h"
#include "foundation/serializable.h"

namespace CV {

template <typename T>
struct Color {
    T r{}, g{}, b{};
    bool operator==(const Color&) const = default;
};
using Color8 = Color<unsigned char>;

// "#" and three upper-case two-digit hexadecimal components; anything that is not exactly
// seven characters beginning with "#" reads as black.
std::string colorToText(const Color8& c);
Color8 colorFromText(const std::string& text);

class PrefNotFoundException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class PrefBadCastException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One typed entry. serialize() writes its "value" member.
class Preference : public Serializable {
  public:
    virtual const char* typeName() const = 0;
};

template <typename T>
struct PrefTypeName;
template <>
struct PrefTypeName<bool> {
    static constexpr const char* kName = "bool";
};
template <>
struct PrefTypeName<int> {
    static constexpr const char* kName = "int";
};
template <>
struct PrefTypeName<float> {
    static constexpr const char* kName = "float";
};
template <>
struct PrefTypeName<std::string> {
    static constexpr const char* kName = "std::string";
};
template <>
struct PrefTypeName<Color8> {
    static constexpr const char* kName = "Color8";
};

template <typename T>
class PrefImpl : public Preference {
  public:
    explicit PrefImpl(T value = T{}) : value_(std::move(value)) {}
    const char* typeName() const override { return PrefTypeName<T>::kName; }
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;
    const T& value() const { return value_; }

  private:
    T value_;
};

// An entry holding a whole JSON object.
class ObjPref : public Preference {
  public:
    ObjPref();
    explicit ObjPref(const json::Value& object);
    const char* typeName() const override { return "obj"; }
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;
    const json::Document& value() const { return value_; }

  private:
    json::Document value_;
};

using PreferenceHandle = std::shared_ptr<const Preference>;

class Preferences;

class PreferenceObserver {
  public:
    virtual ~PreferenceObserver() = default;
    virtual void preferenceAdded(Preferences&, const std::string&) {}
    virtual void preferenceRemoved(Preferences&, const std::string&) {}
    virtual void preferenceChanged(Preferences& store, const std::string& key,
                                   const PreferenceHandle& entry) = 0;
    // A read created the missing key with its default. The store is dirty until its next
    // save; nothing needs to reach the disk at once. By default told as a change.
    virtual void preferenceDefaulted(Preferences& store, const std::string& key,
                                     const PreferenceHandle& entry) {
        preferenceChanged(store, key, entry);
    }
};

// Whether a typed read may create a missing key.
enum class Presence { kCreateIfMissing, kMustExist };

class Preferences : public Serializable {
  public:
    Preferences(std::string filePath, std::string preferenceName, uint32_t version,
                Logger& logger = Logger::instance());
    ~Preferences() override;
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // Reads the file. False (entries untouched) when it is missing or not a store of this
    // name and version; a file that exists but cannot be used is kept beside the store as
    // "<file>.unreadable" at the next save, before the store replaces it.
    bool load();
    // Writes the store atomically. False, with a logged reason, on failure.
    bool save();
    // Saves only when the store holds changes that are not on disk yet; true when there was
    // nothing to save.
    bool saveIfDirty();
    // Whether a change (a set, an erase or a default filled in by a read) is not on disk yet.
    bool isDirty() const;
    // A copy of every entry, by key.
    std::map<std::string, PreferenceHandle> entries() const;
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    bool find(const std::string& key, PreferenceHandle& out) const;
    // Stores the entry (or erases the key for an empty handle), then notifies observers.
    void setEntry(const std::string& key, PreferenceHandle entry);
    void addObserver(PreferenceObserver* observer);
    void removeObserver(PreferenceObserver* observer);

    bool getBool(const std::string& key, Presence presence, bool def);
    int getInt(const std::string& key, Presence presence, int def);
    float getFloat(const std::string& key, Presence presence, float def);
    std::string getString(const std::string& key, Presence presence, const std::string& def);
    Color8 getColor(const std::string& key, Presence presence, const Color8& def);
    json::Document getObject(const std::string& key, Presence presence, const json::Value& def);

    bool getBool(const std::string& key, bool def) {
        return getBool(key, Presence::kCreateIfMissing, def);
    }
    int getInt(const std::string& key, int def) {
        return getInt(key, Presence::kCreateIfMissing, def);
    }
    float getFloat(const std::string& key, float def) {
        return getFloat(key, Presence::kCreateIfMissing, def);
    }
    std::string getString(const std::string& key, const std::string& def) {
        return getString(key, Presence::kCreateIfMissing, def);
    }

    void setBool(const std::string& key, bool value);
    void setInt(const std::string& key, int value);
    void setFloat(const std::string& key, float value);
    void setString(const std::string& key, const std::string& value);
    void setColor(const std::string& key, const Color8& value);
    void setObject(const std::string& key, const json::Value& value);

    const std::string& filePath() const { return filePath_; }
    const std::string& preferenceName() const { return preferenceName_; }
    size_t size() const;

  private:
    template <typename T>
    T getTyped(const std::string& key, Presence presence, const T& def);
    // Stores the default of a missing key (unless another thread stored the key first) and
    // tells the observers; false when the key was there after all.
    bool fillDefault(const std::string& key, PreferenceHandle entry);
    bool serializeEntries(const std::map<std::string, PreferenceHandle>& entries, json::Value& obj,
                          json::Allocator& alloc) const;

    const std::string filePath_;
    const std::string preferenceName_;
    const uint32_t version_;
    mutable std::recursive_mutex lock_;  // guards entries_, unreadable_, changes_, savedChanges_
    std::map<std::string, PreferenceHandle> entries_;
    bool unreadable_ = false;            // the file on disk exists but could not be used
    std::uint64_t changes_ = 0;          // counts changes to entries_
    std::uint64_t savedChanges_ = 0;     // changes_ as of the last load or successful save
    std::recursive_mutex observerLock_;  // guards observers_
    std::vector<PreferenceObserver*> observers_;
    std::mutex saveLock_;  // one save of this store at a time (they share the "_save" file)
    LoggingComponent* log_;
    Logger& logger_;
};

}  // namespace CV
