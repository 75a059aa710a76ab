/*
 * Decides whether a helper program runs as the current user or as administrator, from who answers
 * the service socket and who owns its products folder.
 */
#include "deployment/helper_launch.h"

#include "platform/known_folders.h"
#include "servicelink/local_socket_brax_connection_policy.h"

namespace CV {

ServiceInstallation ServiceInstallation::probe() {
    ServiceInstallation where;
    const auto socket =
        LocalSocketBraxConnectionPolicy::socketPath(LocalSocketBraxConnectionPolicy::kPipeName);
    // An empty result or any user other than uid 0 counts as a per-user service.
    const auto peer = platform::socketPeerUser(socket);
    where.systemWide = peer && *peer == 0;
    where.productsDir = platform::KnownFolders::productsDir(where.systemWide);
    where.productsOwnedByUser = platform::isOwnedByCurrentUser(where.productsDir);
    return where;
}

platform::Privilege helperPrivilege(HelperTool tool, const ServiceInstallation& installation) {
    switch (tool) {
        case HelperTool::kUninstaller:
            // Only the uninstaller goes by folder ownership; repair and reset fall through to the
            // service's scope.
            return installation.productsOwnedByUser ? platform::Privilege::kCurrentUser
                                                    : platform::Privilege::kAdministrator;
        case HelperTool::kServiceRepair:
        case HelperTool::kDatabaseReset:
            break;
    }
    return installation.systemWide ? platform::Privilege::kAdministrator
                                   : platform::Privilege::kCurrentUser;
}

}  // namespace CV
