// CV::CvaAnalyticsPrefs: the user's analytics settings, kept in "global.cfg" in a folder
// shared by the maker's programs (<local app data>/Corvane/Analytics/<plug-in folder>), so
// that one switch turns analytics off for all of them: an anonymous user id, the switch that
// disables analytics, the QA flag, whether the user was asked, and a run counter.
//
// Owned by whoever reads the settings (the run's analytics); any thread (the base locks).
#pragma once

#include <filesystem>
#include <string>

#include "foundation/preferences.h"

namespace CV {

class CvaAnalyticsPrefs : public Preferences {
  public:
    static constexpr const char* kPreferenceName = "global_raw_options";
    static constexpr const char* kFileName = "global.cfg";
    static constexpr const char* kPluginFolder = "TolvaHostLink";
    static constexpr std::uint32_t kVersion = 1;

    static constexpr const char* kUserIdKey = "raw.user.uuid";
    static constexpr const char* kDisabledKey = "raw.disable";
    static constexpr const char* kQaFlagKey = "raw.isQAFlagEnabled";
    static constexpr const char* kPromptedKey = "raw.hasPromptedForPermission";
    static constexpr const char* kRunCountKey = "raw.runCount";

    // <local app data>/Corvane/Analytics/<plug-in folder>/global.cfg.
    static std::filesystem::path defaultPath();

    // Creates the folders and loads the file. A file that is missing or cannot be read is
    // replaced by the defaults, saved, and loaded again; when that fails too, throws
    // std::runtime_error "error reading prefs".
    explicit CvaAnalyticsPrefs(const std::filesystem::path& file = defaultPath());

    // A freshly generated UUID (stored) when the file has none.
    virtual std::string userId();
    virtual bool disabled();
    virtual bool qaFlagEnabled();
    virtual bool hasPromptedForPermission();
    virtual int runCount();
    // Stores and saves.
    virtual void setRunCount(int count);
    virtual void setDisabled(bool disabled);

  private:
    void fillDefaults();
};

}  // namespace CV
