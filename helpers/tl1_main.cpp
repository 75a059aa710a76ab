// tl1: maintenance of the background service. "tl1 service repair --force" rebuilds the
// service's product database from the products folder: every "<identifier>/<version>"
// folder that holds the service's install marker becomes a record, and records whose
// folder is gone are dropped. Run it while the service is stopped or idle.
// Exit codes: 0 when the database was rebuilt, 1 when it could not be, 2 for refused
// arguments.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "deployment/package_manifest.h"
#include "helpers/helper_arguments.h"
#include "service/deploy_task.h"
#include "service/product_database.h"
#include "service/service_paths.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "service" || std::string(argv[2]) != "repair" ||
        std::string(argv[3]) != "--force")
        return tolva::helpers::usage("tl1", "service repair --force");
    try {
        const auto paths = tolva::service::ServicePaths::resolve();
        tolva::service::ProductDatabase db(paths.database);
        int dropped = 0;
        for (const auto& row : db.installed()) {
            std::error_code ec;
            if (!fs::is_regular_file(
                    fs::path(row.installPath) / tolva::service::DeployTask::kInstallMarker, ec))
                dropped += db.remove(row.identifier, row.version);
        }
        int recorded = 0;
        std::error_code ec;
        for (const auto& product : fs::directory_iterator(paths.productsDir, ec)) {
            const std::string identifier = product.path().filename().string();
            if (!product.is_directory() || !CV::PackageManifest::isValidIdentifier(identifier))
                continue;
            std::error_code inner;
            for (const auto& version : fs::directory_iterator(product.path(), inner)) {
                std::ifstream marker(version.path() / tolva::service::DeployTask::kInstallMarker);
                std::string id;
                std::string ver;
                if (!std::getline(marker, id) || !std::getline(marker, ver) || id != identifier ||
                    ver != version.path().filename().string())
                    continue;
                tolva::service::InstalledProduct row;
                if (auto old = db.find(id, ver))
                    row = *old;
                row.identifier = id;
                row.version = ver;
                row.installPath = version.path().string();
                db.record(row);
                ++recorded;
            }
        }
        std::printf("tl1: %d product(s) recorded, %d record(s) dropped\n", recorded, dropped);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tl1: %s\n", e.what());
        return 1;
    }
}
