/*
 * Builds the service's paths in one pass from environment overrides and the platform's known
 * folders, and creates the folders the service writes to. The database, logs, accounts, analytics
 * and sessions files, and by default the update feed, all sit under the data folder, so moving
 * that one folder moves them all.
 */
#include "service/service_paths.h"

#include <unistd.h>

#include "platform/known_folders.h"

namespace tolva::service {

namespace fs = std::filesystem;

ServicePaths ServicePaths::resolve() {
    ServicePaths p;
    // Checked by effective user id. Being root both selects the system data folder and is passed
    // on to productsDir.
    p.runsAsRoot = ::geteuid() == 0;
    const std::string dataOverride = platform::environment("TOLVA_SERVICE_DATA_DIR");
    if (!dataOverride.empty()) {
        p.dataDir = dataOverride;
    } else {
        const fs::path common = platform::KnownFolders::commonData() / "Corvane" / ".service";
        // A user's service cannot write the system folder; it keeps its state in the user's
        // data folder instead.
        p.dataDir = p.runsAsRoot || platform::isWritablePath(common)
                        ? common
                        : platform::KnownFolders::localAppData() / "Corvane" / ".service";
    }
    p.database = p.dataDir / "products.db";
    p.productsDir = platform::KnownFolders::productsDir(p.runsAsRoot);
    const fs::path exeDir = platform::KnownFolders::executableDir();
    const std::string catalogue = platform::environment("TOLVA_SERVICE_CATALOGUE_DIR");
    p.catalogueDir = catalogue.empty() ? exeDir / "catalogue" : fs::path(catalogue);
    const std::string key = platform::environment("TOLVA_SERVICE_PRIVATE_KEY");
    p.privateKey = key.empty() ? exeDir / "brax_session_key.pem" : fs::path(key);
    const std::string feed = platform::environment("TOLVA_SERVICE_UPDATE_FEED_DIR");
    p.updateFeedDir = feed.empty() ? p.dataDir / "selfupdate" : fs::path(feed);
    p.logDir = p.dataDir / "logs";
    p.accountsFile = p.dataDir / "accounts.json";
    p.analyticsFile = p.dataDir / "analytics.jsonl";
    p.sessionsFile = p.dataDir / "sessions";
    return p;
}

void ServicePaths::createFolders() const {
    fs::create_directories(dataDir);
    // Using replace sets exactly owner-only access (0700), even when the folder already existed
    // with wider rights. The log and products folders keep their default mode.
    fs::permissions(dataDir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(logDir);
    fs::create_directories(productsDir);
}

}  // namespace tolva::service
