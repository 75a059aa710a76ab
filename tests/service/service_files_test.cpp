// The service's own files under failure: the products database that cannot be read, and
// account files that cannot be read. Real files in a temporary HOME.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/account_store.h"
#include "service/deploy_task.h"
#include "service/identity_provider.h"
#include "service/product_database.h"
#include "service/task_manager.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::service::DeployTask;
using tolva::service::ProductDatabase;
using tolva::service::TaskManager;
using tolva::test::readFile;
using tolva::test::TempHome;
using tolva::test::writeFile;

// Files beside file whose names start with "<name>.unreadable-".
std::vector<fs::path> setAsideCopies(const fs::path& file) {
    std::vector<fs::path> out;
    const std::string prefix = file.filename().string() + ".unreadable-";
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(e.path());
    // Only the file's own folder is scanned, not subfolders. The rfind(prefix, 0) == 0 test is a
    // starts-with check, so "accounts.json.unreadable-x" matches but
    // "old.accounts.json.unreadable-x" does not. The result order is whatever directory_iterator
    // yields.
    return out;
}

// Builds a finished install on disk: the version folder holds the install marker, with the
// identifier and version on separate lines, and a payload file whose survival the recovery test
// checks afterwards.
void makeCompleteInstall(const fs::path& products, const std::string& id, const std::string& v) {
    fs::create_directories(products / id / v);
    writeFile(products / id / v / DeployTask::kInstallMarker, id + "\n" + v + "\n");
    writeFile(products / id / v / "payload.txt", "installed");
}

// Three kinds of state are set up for recovery to act on: a complete install, a leftover staging
// folder, and a database row for a product whose folder is never created.
TEST(ProductRecovery, ADatabaseThatCannotBeReadStopsRecoveryAndRemovesNothing) {
    TempHome home;
    const fs::path products = home.path() / "products";
    const fs::path file = home.path() / "products.db";
    makeCompleteInstall(products, "com.tolva.one", "1.0.0.0");
    fs::create_directories(products / DeployTask::kStagingFolder / "7-abc");
    ProductDatabase db(file, 50);
    tolva::service::InstalledProduct row;
    row.identifier = "com.tolva.two";
    row.version = "2.0.0.0";
    row.installPath = (products / "com.tolva.two" / "2.0.0.0").string();
    db.record(row);

    // The table's pages are damaged on disk under the open database; another writer then
    // makes it read them afresh.
    sqlite3* other = nullptr;
    // A second connection does the checkpoint and the later write, while db keeps its own
    // connection open throughout.
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // The checkpoint copies logged pages into the main file and empties the log, so the damage
    // below hits the recorded row itself.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string pages = readFile(file);
    // At least three 4096-byte blocks are needed so the overwrite from offset 4096 stays inside
    // the file and leaves the first block, which holds the database header, intact.
    ASSERT_GE(pages.size(), 3u * 4096);
    {
        // The stream is opened for both in and out so existing bytes are overwritten in place; out
        // alone would truncate the file.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        // Two blocks starting at the second are filled with one repeated byte. The closing brace
        // flushes them before the other connection writes.
        const std::string junk(2 * 4096, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ASSERT_EQ(
        sqlite3_exec(other, "CREATE TABLE other_table (x); INSERT INTO other_table VALUES (1);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(other);

    // Reading the installed list must fail with an exception rather than return an empty list.
    EXPECT_THROW(db.installed(), std::runtime_error);
    // The checks after this one confirm that the failing recover left both the complete install
    // and the staging folder in place.
    EXPECT_THROW(TaskManager::recover(products, db), std::runtime_error);
    EXPECT_TRUE(fs::exists(products / "com.tolva.one" / "1.0.0.0" / "payload.txt"));
    EXPECT_TRUE(fs::exists(products / DeployTask::kStagingFolder / "7-abc"));
}

TEST(AccountFiles, AnUnreadableAccountsFileIsKeptAsideNotOverwritten) {
    TempHome home;
    // The object is cut off midway, so parsing fails rather than yielding an empty object.
    const std::string garbage = "{\"alice\": {\"refresh_token\": \"r1\"";  // cut short
    {
        const fs::path file = home.path() / "accounts.json";
        writeFile(file, garbage);
        tolva::service::AccountStore store(file);
        store.login("bob", "access", "refresh", "svc", "0");
        const auto aside = setAsideCopies(file);
        // After the first save there must be exactly one set-aside copy, and it must hold the
        // original bytes unchanged.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(aside[0]), garbage);
        EXPECT_TRUE(store.get("bob").has_value());
        // Masking with perms::all drops the set-id and sticky bits, so only the rwx bits are
        // compared: owner read and write, nothing else.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    }
    {
        const fs::path file = home.path() / "idp_accounts.json";
        writeFile(file, garbage);
        tolva::service::IdentityProvider::Options o;
        o.accountsFile = file;
        // Constructing the identity provider alone, without any call, is enough to set the
        // unreadable file aside.
        tolva::service::IdentityProvider idp(o);
        const auto aside = setAsideCopies(file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(aside[0]), garbage);
    }
}

}  // namespace
