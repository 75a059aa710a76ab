// How helpers start: the rule over every tool and installation, and the installation read
// from a real service socket and a real products folder.
#include "deployment/helper_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "deployment/linux_deployment_runner.h"
#include "tests/platform/listening_socket_linux.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using CV::HelperTool;
using CV::LinuxDeploymentRunner;
using CV::ServiceInstallation;
using platform::Privilege;

constexpr uid_t kOtherUser = 65534;  // "nobody"

TEST(HelperLaunch, TheUninstallerFollowsTheProductsFolderAndServiceToolsTheService) {
    struct Case {
        HelperTool tool;
        bool systemWide;
        bool productsOwned;
        Privilege expected;
    } cases[] = {
        {HelperTool::kUninstaller, false, true, Privilege::kCurrentUser},
        {HelperTool::kUninstaller, true, true, Privilege::kCurrentUser},
        {HelperTool::kUninstaller, false, false, Privilege::kAdministrator},
        {HelperTool::kUninstaller, true, false, Privilege::kAdministrator},
        {HelperTool::kServiceRepair, false, true, Privilege::kCurrentUser},
        {HelperTool::kServiceRepair, false, false, Privilege::kCurrentUser},
        {HelperTool::kServiceRepair, true, true, Privilege::kAdministrator},
        {HelperTool::kServiceRepair, true, false, Privilege::kAdministrator},
        {HelperTool::kDatabaseReset, false, true, Privilege::kCurrentUser},
        {HelperTool::kDatabaseReset, false, false, Privilege::kCurrentUser},
        {HelperTool::kDatabaseReset, true, true, Privilege::kAdministrator},
        {HelperTool::kDatabaseReset, true, false, Privilege::kAdministrator},
    };
    for (const auto& c : cases) {
        ServiceInstallation where;
        where.systemWide = c.systemWide;
        where.productsOwnedByUser = c.productsOwned;
        EXPECT_EQ(CV::helperPrivilege(c.tool, where), c.expected)
            << static_cast<int>(c.tool) << " " << c.systemWide << " " << c.productsOwned;
    }
}

// The service socket's listener (none, this process, another user's process) and the
// products folder's owner (this user, another user, missing), read as the runner reads them.
TEST(HelperLaunch, TheInstallationIsReadFromTheServiceSocketAndTheProductsFolder) {
    tolva::test::TempHome home;
    const fs::path pipeDir = home.path() / "run/tolva";
    fs::create_directories(pipeDir);
    const fs::path products = home.path() / "products";
    const fs::path helpers = home.path() / "helpers";
    const bool root = ::geteuid() == 0;

    enum class Listener { kNone, kThisProcess, kOtherUser };
    enum class Folder { kMine, kOtherUsers, kMissing };
    struct Case {
        Listener listener;
        Folder folder;
    } cases[] = {
        {Listener::kNone, Folder::kMine},           {Listener::kThisProcess, Folder::kMine},
        {Listener::kOtherUser, Folder::kMine},      {Listener::kNone, Folder::kOtherUsers},
        {Listener::kThisProcess, Folder::kMissing}, {Listener::kThisProcess, Folder::kOtherUsers},
    };
    for (const auto& c : cases) {
        if (!root && (c.listener == Listener::kOtherUser || c.folder == Folder::kOtherUsers))
            continue;  // only root can act as another user
        SCOPED_TRACE(static_cast<int>(c.listener) * 10 + static_cast<int>(c.folder));
        fs::remove_all(products);
        if (c.folder != Folder::kMissing)
            fs::create_directories(products);
        if (c.folder == Folder::kOtherUsers) {
            ASSERT_EQ(::chown(products.c_str(), kOtherUser, kOtherUser), 0);
        }
        std::optional<tolva::test::ListeningSocket> service;
        if (c.listener != Listener::kNone) {
            service.emplace(pipeDir / "xbx_link", c.listener == Listener::kOtherUser
                                                      ? std::optional<uid_t>(kOtherUser)
                                                      : std::nullopt);
            ASSERT_TRUE(service->listening());
        }

        const ServiceInstallation where = ServiceInstallation::probe();
        // The system-wide service is a root process behind the socket: as root, this one.
        EXPECT_EQ(where.systemWide, c.listener == Listener::kThisProcess && root);
        EXPECT_EQ(where.productsDir, products);  // $TOLVA_PRODUCTS_DIR wins either way
        EXPECT_EQ(where.productsOwnedByUser, c.folder == Folder::kMine);

        // The runner plans with the same facts: the uninstaller of a folder of this user
        // starts as the program itself, never through the elevation tool.
        const LinuxDeploymentRunner runner(helpers);
        const auto plan = runner.plan(HelperTool::kUninstaller, {"command=uninstall"});
        EXPECT_EQ(plan.privilege,
                  c.folder == Folder::kMine ? Privilege::kCurrentUser : Privilege::kAdministrator);
        if (plan.privilege == Privilege::kCurrentUser) {
            const std::vector<std::string> expected{
                (helpers / LinuxDeploymentRunner::kUninstallerName).string(), "command=uninstall"};
            EXPECT_EQ(plan.command(), expected);
        }
        const auto reset =
            runner.plan(HelperTool::kDatabaseReset, {"service", "repair", "--force"});
        EXPECT_EQ(reset.privilege,
                  where.systemWide ? Privilege::kAdministrator : Privilege::kCurrentUser);
        EXPECT_EQ(reset.argv.front(), (helpers / "tl1").string());
        EXPECT_EQ(runner.plan(HelperTool::kServiceRepair, {}).argv.front(),
                  (helpers / "cvdeploy").string());
    }
}

}  // namespace
