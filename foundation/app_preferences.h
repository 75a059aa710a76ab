// The application's four preference stores ("session", "client", "dialog", "last paths") in
// the per-user data folder, and the application settings as named accessors. Setting up the
// run's logging happens here, right after the client store loads.
//
// Saving: a value that someone sets (setX, the page's PUT) is saved to its store's file
// before the call returns. Defaults that reads fill in only make their store dirty; dirty
// stores (and stores whose file could not be loaded) are saved together by one job on
// "pool.dflt" a short delay after the first such default (defaultsSaveDelay), or at flush().
// So the many reads at start-up cost one save per store instead of four saves per read.
//
// Owned by the application controller; any thread may use it. The delayed save holds the
// object only weakly: it does nothing once the object is gone (the destructor flushes).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/app_strings.h"
#include "foundation/logger.h"
#include "foundation/preferences.h"

namespace CV {

class AppPreferences : private PreferenceObserver {
  public:
    // How long after the first unsaved default the stores are saved.
    static constexpr std::chrono::milliseconds kDefaultsSaveDelay{1000};
    // A negative delay: defaults are saved only by flush() (or the next set, or the end).
    static constexpr std::chrono::milliseconds kSaveDefaultsOnFlushOnly{-1};

    explicit AppPreferences(std::shared_ptr<const AppStrings> strings,
                            Logger& logger = Logger::instance(),
                            std::chrono::milliseconds defaultsSaveDelay = kDefaultsSaveDelay);
    ~AppPreferences() override;

    // Saves every store that holds unsaved defaults or whose file could not be loaded.
    void flush();

    uint16_t httpPort();
    uint16_t wsPort();
    bool httpEnabled();
    bool wsEnabled();
    const std::filesystem::path& contentPath();
    const std::filesystem::path& logDirectory();
    bool logToStdout();
    void setRawEventsEnabled(bool enabled);
    bool rawEventsEnabled();
    void computeContentPath(std::filesystem::path& out, bool useDebug);

    Preferences& dialogStore() { return *dialog_; }
    Preferences& clientStore() { return *client_; }
    Preferences& lastPathsStore() { return *lastPaths_; }
    Preferences& sessionStore() { return *session_; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    struct DelayedSave;

    void preferenceChanged(Preferences& store, const std::string& key,
                           const PreferenceHandle& entry) override;
    void preferenceDefaulted(Preferences& store, const std::string& key,
                             const PreferenceHandle& entry) override;
    void scheduleSave();
    bool saveStore(Preferences& store);
    std::unique_ptr<Preferences> makeStore(const char* fileName, const char* preferenceName);
    void setUpLogging();

    std::shared_ptr<const AppStrings> strings_;
    Logger& logger_;
    const std::chrono::milliseconds defaultsSaveDelay_;
    std::shared_ptr<DelayedSave> delayedSave_;   // shared (weakly) with the pending save job
    std::mutex onDiskLock_;                      // guards onDisk_
    std::map<const Preferences*, bool> onDisk_;  // the file holds the store (loaded or saved)
    std::filesystem::path folder_;
    std::unique_ptr<Preferences> session_;
    std::unique_ptr<Preferences> client_;
    std::unique_ptr<Preferences> dialog_;
    std::unique_ptr<Preferences> lastPaths_;
    std::mutex cacheLock_;  // guards contentPath_ and logDirectory_
    std::filesystem::path contentPath_;
    std::filesystem::path logDirectory_;
};

}  // namespace CV
