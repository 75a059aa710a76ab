// The application's four preference stores ("session", "client", "dialog", "last paths") in
// the per-user data folder, and the application settings as named accessors. Setting up the
// run's logging happens here, right after the client store loads. Every change to any store
// rewrites all four files.
//
// Owned by the application controller; any thread may use it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/app_strings.h"
#include "foundation/logger.h"
#include "foundation/preferences.h"

namespace CV {

class AppPreferences : private PreferenceObserver {
  public:
    explicit AppPreferences(std::shared_ptr<const AppStrings> strings,
                            Logger& logger = Logger::instance());
    ~AppPreferences() override;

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
    void preferenceChanged(Preferences& store, const std::string& key,
                           const PreferenceHandle& entry) override;
    std::unique_ptr<Preferences> makeStore(const char* fileName, const char* preferenceName);
    void setUpLogging();

    std::shared_ptr<const AppStrings> strings_;
    Logger& logger_;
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
