// ServicePaths: where brax-service keeps its things, resolved once at start from the
// platform's known folders and the environment (so tests and side-by-side copies can move
// them). A plain value, copied freely; read-only after construction.
//
//   data folder      <common data>/Corvane/.service (root, or when that is writable),
//                    else <local app data>/Corvane/.service; $TOLVA_SERVICE_DATA_DIR wins
//   products.db      <data folder>/products.db
//   products folder  platform::KnownFolders::productsDir(runs as root)
//   catalogue        $TOLVA_SERVICE_CATALOGUE_DIR, else <executable dir>/catalogue
//   signing key      $TOLVA_SERVICE_PRIVATE_KEY, else <executable dir>/brax_session_key.pem
//   self-update feed $TOLVA_SERVICE_UPDATE_FEED_DIR, else <data folder>/selfupdate
#pragma once

#include <filesystem>

namespace tolva::service {

struct ServicePaths {
    bool runsAsRoot = false;
    std::filesystem::path dataDir;
    std::filesystem::path database;
    std::filesystem::path productsDir;
    std::filesystem::path catalogueDir;
    std::filesystem::path privateKey;
    std::filesystem::path updateFeedDir;
    std::filesystem::path logDir;
    std::filesystem::path accountsFile;
    std::filesystem::path analyticsFile;
    std::filesystem::path sessionsFile;

    // Resolves every path from the current environment; creates nothing.
    static ServicePaths resolve();
    // Creates the data, log and products folders (data folder mode 0700).
    void createFolders() const;
};

}  // namespace tolva::service
