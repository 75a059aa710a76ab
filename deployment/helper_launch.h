// How the deployment manager's helper programs are started: as the user, or with
// administrator rights. The one rule lives here so that the uninstaller, the service repair
// and the database reset never disagree about it.
//
// The service that matters is the one the manager talks to, on the service socket
// (<pipe dir>/xbx_link; /run/tolva/xbx_link on an installed system): it is the system-wide
// service when that socket answers and the process behind it is root, else the per-user
// one. Its products folder is $TOLVA_PRODUCTS_DIR, else /opt/tolva for the system-wide
// service, else the user's own data folder.
//
// - The uninstaller removes files in that products folder: it runs as the user when the
//   folder (checked with lstat, not guessed from the environment) belongs to this process's
//   user, elevated otherwise.
// - The service repair and the database reset act on the service itself: elevated only when
//   the service runs system-wide.
//
// Elevated means root: this process itself when it already is root, else through pkexec
// (see platform/elevation.h). Stateless; safe on any thread.
#pragma once

#include <filesystem>

#include "platform/elevation.h"

namespace CV {

enum class HelperTool {
    kUninstaller,    // cva-uninstaller-helper
    kServiceRepair,  // cvdeploy repair=com.corvane.service
    kDatabaseReset,  // tl1 service repair --force
};

// The facts the rule reads.
struct ServiceInstallation {
    bool systemWide = false;            // the service socket answers and its process is root
    std::filesystem::path productsDir;  // the products folder of that service
    bool productsOwnedByUser = false;   // that folder belongs to this process's user

    // Reads them now: the service socket's peer and the products folder's owner.
    static ServiceInstallation probe();
};

// The rights the tool is started with, for that installation.
platform::Privilege helperPrivilege(HelperTool tool, const ServiceInstallation& installation);

}  // namespace CV
