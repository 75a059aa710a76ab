/*
 * Builds the four preference stores, wires this object in as their observer, and decides when each
 * store is written to its file. Values that are set are saved at once through saveStore, while
 * defaults only request one delayed job through scheduleSave, which ends in flush. The shared
 * DelayedSave block is how that job reaches this object, and onDisk_ records which stores' files
 * already hold them. The paths for logs and content are worked out on first use and cached under
 * cacheLock_.
 */
#include "foundation/app_preferences.h"

#include "foundation/app_resources.h"
#include "foundation/job_manager.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace CV {
namespace {

constexpr uint32_t kStoreVersion = 1;
constexpr const char* kLogToStdout = "app.log.out";
constexpr const char* kCustomLogFolder = "app.path.log.custom";
constexpr const char* kHttpPort = "app.svr.http";
constexpr const char* kWsPort = "app.svr.ws";
constexpr const char* kHttpEnabled = "app.svr.http.enable";
constexpr const char* kWsEnabled = "app.svr.ws.enable";
constexpr const char* kUseDebugContent = "app.content.useDebug";
constexpr const char* kRawEventsEnabled = "app.raw.events.enabled";

}  // namespace

// What the pending save job reaches: the owner while it lives. The lock is held while the
// job saves, so the destructor waits for a save in flight.
struct AppPreferences::DelayedSave {
    std::mutex lock;  // guards owner, pending
    AppPreferences* owner = nullptr;
    bool pending = false;  // a save job is on its way
};

AppPreferences::AppPreferences(std::shared_ptr<const AppStrings> strings, Logger& logger,
                               std::chrono::milliseconds defaultsSaveDelay)
    : strings_(std::move(strings)),
      logger_(logger),
      defaultsSaveDelay_(defaultsSaveDelay),
      delayedSave_(std::make_shared<DelayedSave>()) {
    // The error_code overload of create_directories does not throw, so a folder that cannot be
    // made only shows up later as failed loads and saves.
    folder_ = platform::userDataFolder() / strings_->companyFolder / strings_->applicationFolder;
    std::error_code ec;
    fs::create_directories(folder_, ec);

    // The order matters: setUpLogging reads logToStdout from client_ and logDirectory from
    // session_, so both stores must exist before it runs.
    session_ = makeStore("session.prefs", "session");
    client_ = makeStore("client.prefs", "client_js");
    setUpLogging();
    dialog_ = makeStore("dialog.prefs", "dlg_settings");
    lastPaths_ = makeStore("last_paths.prefs", "dir_paths");
    // Only now may the save job reach the stores; the defaults read so far wait for it.
    {
        std::lock_guard<std::mutex> guard(delayedSave_->lock);
        delayedSave_->owner = this;
    }
    scheduleSave();
}

AppPreferences::~AppPreferences() {
    {
        std::lock_guard<std::mutex> guard(delayedSave_->lock);
        delayedSave_->owner = nullptr;
    }
    // The observers are removed before the final flush so that no store calls back into an object
    // that is being destroyed.
    for (auto* store : {session_.get(), client_.get(), dialog_.get(), lastPaths_.get()})
        if (store)
            store->removeObserver(this);
    flush();
}

std::unique_ptr<Preferences> AppPreferences::makeStore(const char* fileName,
                                                       const char* preferenceName) {
    auto store = std::make_unique<Preferences>((folder_ / fileName).string(), preferenceName,
                                               kStoreVersion, logger_);
    // A failed load leaves the store empty; the next save writes it (with its defaults).
    const bool loaded = store->load();
    {
        std::lock_guard<std::mutex> guard(onDiskLock_);
        onDisk_[store.get()] = loaded;
    }
    store->addObserver(this);
    return store;
}

void AppPreferences::setUpLogging() {
    if (logToStdout()) {
        logger_.routeToStdout("UI");
        return;
    }
    const fs::path& folder = logDirectory();
    fs::path file = chooseRunLogFile(folder, strings_->applicationFolder + " app ", "log");
    if (!file.empty())
        logger_.setDefaultPath(file.string());
}

// onDisk_ is set only when the save succeeds, so a store whose save failed is tried again by the
// next flush.
bool AppPreferences::saveStore(Preferences& store) {
    const bool saved = store.save();
    if (saved) {
        std::lock_guard<std::mutex> guard(onDiskLock_);
        onDisk_[&store] = true;
    }
    return saved;
}

void AppPreferences::preferenceChanged(Preferences& store, const std::string&,
                                       const PreferenceHandle&) {
    // A value that was set: on disk before the setter returns.
    saveStore(store);
}

void AppPreferences::preferenceDefaulted(Preferences&, const std::string&,
                                         const PreferenceHandle&) {
    scheduleSave();
}

// The pending flag allows at most one queued job, and a null owner (during construction or
// destruction) schedules nothing.
void AppPreferences::scheduleSave() {
    if (defaultsSaveDelay_.count() < 0)
        return;
    {
        std::lock_guard<std::mutex> guard(delayedSave_->lock);
        if (delayedSave_->pending || !delayedSave_->owner)
            return;
        delayedSave_->pending = true;
    }
    // The job holds only a weak_ptr, so it does not keep the shared block alive after this object
    // has gone.
    std::weak_ptr<DelayedSave> weak = delayedSave_;
    auto run = [weak] {
        auto state = weak.lock();
        if (!state)
            return;
        std::lock_guard<std::mutex> guard(state->lock);
        // pending is cleared before flushing, so a default read once this job finishes starts a
        // new job.
        state->pending = false;
        if (state->owner)
            state->owner->flush();
    };
    // The delay is passed in milliseconds, so the default of 1000 ms becomes 1000.
    if (!JobManager::instance().submit(std::move(run), kDefaultPoolName, kNoStrandName,
                                       static_cast<std::uint32_t>(defaultsSaveDelay_.count()))) {
        // The program is stopping: save now rather than never.
        {
            std::lock_guard<std::mutex> guard(delayedSave_->lock);
            delayedSave_->pending = false;
        }
        flush();
    }
}

void AppPreferences::flush() {
    for (auto* store : {session_.get(), client_.get(), dialog_.get(), lastPaths_.get()}) {
        if (!store)
            continue;  // not built yet (during construction)
        bool onDisk = false;
        {
            std::lock_guard<std::mutex> guard(onDiskLock_);
            // operator[] inserts false for a store that has no entry, which counts as not on disk,
            // so that store is saved.
            onDisk = onDisk_[store];
        }
        if (store->isDirty() || !onDisk)
            saveStore(*store);
    }
}

uint16_t AppPreferences::httpPort() {
    return static_cast<uint16_t>(client_->getInt(kHttpPort, 0));
}
uint16_t AppPreferences::wsPort() {
    return static_cast<uint16_t>(client_->getInt(kWsPort, 0));
}
bool AppPreferences::httpEnabled() {
    return client_->getBool(kHttpEnabled, false);
}
bool AppPreferences::wsEnabled() {
    return client_->getBool(kWsEnabled, false);
}
bool AppPreferences::logToStdout() {
    return client_->getBool(kLogToStdout, false);
}
void AppPreferences::setRawEventsEnabled(bool enabled) {
    client_->setBool(kRawEventsEnabled, enabled);
}
bool AppPreferences::rawEventsEnabled() {
    // Unlike the other flags, this one is on when the store holds no value.
    return client_->getBool(kRawEventsEnabled, true);
}

const fs::path& AppPreferences::logDirectory() {
    {
        std::lock_guard<std::mutex> guard(cacheLock_);
        if (!logDirectory_.empty())
            return logDirectory_;
    }
    // The folder is chosen outside the lock, and the first result stored wins, so every caller
    // gets a reference to the same cached member.
    fs::path chosen;
    std::string custom = session_->getString(kCustomLogFolder, "");
    std::error_code ec;
    if (!custom.empty()) {
        fs::create_directories(custom, ec);
        // A custom folder is used only if it can be created, is a directory and is writable;
        // otherwise the Logs folder under the data folder is used.
        if (fs::is_directory(custom, ec) && platform::isWritablePath(custom))
            chosen = custom;
    }
    if (chosen.empty()) {
        chosen = platform::userDataFolder() / strings_->companyFolder /
                 strings_->applicationFolder / "Logs";
        fs::create_directories(chosen, ec);
    }
    std::lock_guard<std::mutex> guard(cacheLock_);
    if (logDirectory_.empty())
        logDirectory_ = chosen;
    return logDirectory_;
}

const fs::path& AppPreferences::contentPath() {
    {
        std::lock_guard<std::mutex> guard(cacheLock_);
        if (!contentPath_.empty())
            return contentPath_;
    }
    fs::path computed;
    computeContentPath(computed, client_->getBool(kUseDebugContent, false));
    std::lock_guard<std::mutex> guard(cacheLock_);
    // An empty result is not cached, so a failed lookup is tried again on the next call.
    if (contentPath_.empty())
        contentPath_ = computed;
    return contentPath_;
}

void AppPreferences::computeContentPath(fs::path& out, bool useDebug) {
    out.clear();
    if (!useDebug) {
        AppResources::instance().findResource("html", out);
        return;
    }
    // A developer build loads the interface from the source tree the program was built in.
    std::string exeDir = platform::KnownFolders::executableDir().string();
    // find takes the first match; for example, an executable folder "/src/R/out/bin" with root "R"
    // gives "/src/R/projects/<interfaceProject>/html".
    size_t pos = exeDir.find(strings_->sourceTreeRoot);
    if (pos == std::string::npos)
        return;
    out = fs::path(exeDir.substr(0, pos)) / strings_->sourceTreeRoot / "projects" /
          strings_->interfaceProject / "html";
}

}  // namespace CV
