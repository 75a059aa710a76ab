/*
 * Keeps the user's analytics settings in one preferences file. The constructor creates the file's
 * folders and loads the file; if loading fails, it fills in defaults, saves and loads again. The
 * getters read stored values with fixed defaults. userId() also creates and saves a random UUID
 * when none is stored, and each setter saves right after storing.
 */
#include "analytics/cva_analytics_prefs.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <stdexcept>

#include "platform/known_folders.h"

namespace CV {

namespace fs = std::filesystem;

fs::path CvaAnalyticsPrefs::defaultPath() {
    return platform::KnownFolders::localAppData() / "Corvane" / "Analytics" / kPluginFolder /
           kFileName;
}

CvaAnalyticsPrefs::CvaAnalyticsPrefs(const fs::path& file)
    : Preferences(file.string(), kPreferenceName, kVersion) {
    std::error_code ec;
    // The error code is discarded, so a folder that cannot be created does not throw here; the
    // constructor throws only if the later save() or load() fails.
    fs::create_directories(file.parent_path(), ec);
    if (load())
        return;
    fillDefaults();
    // The second load() checks that what was just written reads back; if either step fails, the
    // object cannot be used and construction throws.
    if (!save() || !load())
        throw std::runtime_error("error reading prefs");
}

void CvaAnalyticsPrefs::fillDefaults() {
    // Every entry the base already holds is set to nullptr before the getters below run.
    for (const auto& [key, entry] : entries())
        setEntry(key, nullptr);
    // Of these getters, only userId() is shown to store anything: it writes a new UUID and saves.
    userId();
    disabled();
    qaFlagEnabled();
    hasPromptedForPermission();
    runCount();
}

std::string CvaAnalyticsPrefs::userId() {
    std::string id = getString(kUserIdKey, "");
    if (id.empty()) {
        // A random UUID in text form, so each install gets its own id the first time it is read.
        id = boost::uuids::to_string(boost::uuids::random_generator()());
        setString(kUserIdKey, id);
        save();
    }
    return id;
}

bool CvaAnalyticsPrefs::disabled() {
    return getBool(kDisabledKey, false);
}

bool CvaAnalyticsPrefs::qaFlagEnabled() {
    return getBool(kQaFlagKey, false);
}

bool CvaAnalyticsPrefs::hasPromptedForPermission() {
    return getBool(kPromptedKey, false);
}

int CvaAnalyticsPrefs::runCount() {
    return getInt(kRunCountKey, 0);
}

void CvaAnalyticsPrefs::setRunCount(int count) {
    setInt(kRunCountKey, count);
    save();
}

void CvaAnalyticsPrefs::setDisabled(bool disabled) {
    setBool(kDisabledKey, disabled);
    save();
}

}  // namespace CV
