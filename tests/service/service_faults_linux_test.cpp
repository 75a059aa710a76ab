// brax-service against hostile peers and after crashes: the real program in a temporary HOME,
// spoken to over its real socket by a client that frames bytes by hand.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/known_folders.h"
#include "servicelink/brax_handshake.h"
#include "tests/foundation/pipe_test_client.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolva::test::EventCollector;
using tolva::test::longFrame;
using tolva::test::pipeMessage;
using tolva::test::PipeTestClient;
using tolva::test::ServiceProcess;
using tolva::test::TempHome;

// Each test starts the real service in a temporary home with a 1.5 s idle time-out and talks to
// its socket through PipeTestClient, with frames built by longFrame and pipeMessage or edited by
// hand. After each fault, a handshake checks that the service still answers. The helpers find the
// data folder, products.db, the products folder and the socket through KnownFolders.
// recordedVersions reads the database with SQLite in read-only mode, without going through the
// service. The start-up test installs a product once, then damages the products folder and the
// database before each restart and checks what is kept and what is removed.
constexpr const char* kProduct = "com.tolva.demo-notebook";

fs::path dataDir() {
    return platform::KnownFolders::commonData() / "Corvane" / ".service";
}
fs::path database() {
    return dataDir() / "products.db";
}
fs::path productsDir() {
    return platform::KnownFolders::productsDir(false);
}
std::string socketPath() {
    return (platform::KnownFolders::pipeDir() / "xbx_link").string();
}

bool serviceAnswers() {
    CV::BraxHandshakeResult r;
    return CV::runHandshake(r) == 0;
}

// The versions products.db records for the product, read with the SQLite library directly.
std::vector<std::string> recordedVersions(const std::string& identifier) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT version FROM installed_products WHERE identifier = ?1 "
                           "ORDER BY version",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, identifier.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
    }
    // Called whether or not the open succeeded; SQLite accepts a null handle here.
    sqlite3_close(db);
    return out;
}

// Installs the product through deploy, waits for the task to end, and expects exactly one recorded
// version. If none is recorded it returns an empty string, so the caller's check fails.
std::string installedVersion(ServiceProcess&) {
    EventCollector events("cva_faults");
    const std::int64_t task = tolva::test::deployProduct(kProduct, events.requestId());
    EXPECT_GT(task, 0);
    EXPECT_EQ(events.waitForEnd(task, 60s), "brax.activity.completed");
    const auto versions = recordedVersions(kProduct);
    EXPECT_EQ(versions.size(), 1u);
    return versions.empty() ? std::string() : versions.front();
}

// Concatenates every file in the logs folder, so a message is found whichever file holds it.
std::string serviceLog() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dataDir() / "logs"))
        all += tolva::test::readFile(e.path());
    return all;
}

class ServiceFaults : public ::testing::Test {
  protected:
    // Runs before each test body creates its ServiceProcess; the connection-limit test overrides
    // the idle time before starting.
    void SetUp() override {
        home_.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
        home_.setEnv("TOLVA_SERVICE_IDLE_TIMEOUT_MS", "1500");
    }
    TempHome home_;
};

TEST_F(ServiceFaults, EveryFramedMessageIsAnsweredAndTheServiceKeepsServing) {
    ServiceProcess service;
    struct Case {
        const char* name;
        std::string bytes;
        std::uint16_t status;
    };
    // 80000 nested '[' with matching ']' make valid but extremely deep JSON, which must be refused
    // with 400 and must not stop the service.
    const std::string deep(80000, '[');
    const Case cases[] = {
        {"undecryptable", longFrame("bm90IGEgY2lwaGVydGV4dA==\r\n", 10, 12345), 400},
        {"not json", longFrame("{\"resource\":"), 400},
        {"no resource", longFrame(R"({"actionType":3,"content":{}})"), 400},
        {"80000 levels",
         longFrame(pipeMessage("/brax/v1/products/list", 3, deep + std::string(80000, ']'))), 400},
        {"unknown resource", longFrame(pipeMessage("/brax/v1/nothing", 3, "{}")), 404},
    };
    // Each case uses its own connection, and the handshake afterwards shows that the service
    // survived.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeTestClient client(socketPath());
        client.send(c.bytes);
        ASSERT_TRUE(client.readableWithin(5s));
        EXPECT_EQ(client.read().status(), c.status);
        EXPECT_TRUE(serviceAnswers());
    }
    {
        // 2^64 - 1 bytes announced: refused at once, not buffered.
        PipeTestClient client(socketPath());
        std::string frame = longFrame("{");
        // The eight bytes from offset 16 hold the announced length; all 0xff announces 2^64 - 1
        // bytes, which must be refused with 400 and followed by a close.
        frame.replace(16, 8, std::string(8, '\xff'));
        client.send(frame);
        EXPECT_EQ(client.read().status(), 400);
        EXPECT_TRUE(client.closedWithin(5s));
    }
    {
        // Silent, and silent after half a header: closed after the idle time-out.
        PipeTestClient silent(socketPath());
        PipeTestClient half(socketPath());
        // Sends only the first 7 bytes of a frame. With the 1.5 s idle time-out, both this
        // connection and the silent one must close well within 6 s.
        half.send(longFrame("{}").substr(0, 7));
        EXPECT_TRUE(silent.closedWithin(6s));
        EXPECT_TRUE(half.closedWithin(6s));
    }
    EXPECT_TRUE(serviceAnswers());
    EXPECT_EQ(service.stop(), 0);
}

// Refused with 400: ids beyond any whole-number range (1e300 and -1e19), an id given as a string,
// and a fractional id. Versions that are not numeric, that have five parts, or that have a part of
// 1.99999 are refused too.
TEST_F(ServiceFaults, IdsThatNoWholeNumberHoldsAndVersionsThatAreNoneAreRefusedWith400) {
    ServiceProcess service;
    struct Case {
        const char* resource;
        const char* content;
    } cases[] = {
        {"/brax/v1/products/deploy",
         R"({"package_identifier":"com.tolva.demo-notebook","eventStreamRequestId":1e300})"},
        {"/brax/v1/products/deploy",
         R"({"package_identifier":"com.tolva.demo-notebook","eventStreamRequestId":-1e19})"},
        {"/brax/v1/products/deploy",
         R"({"package_identifier":"com.tolva.demo-notebook","eventStreamRequestId":"7"})"},
        {"/brax/v1/products/cancel", R"({"taskIds":[1e300]})"},
        {"/brax/v1/products/cancel", R"({"taskIds":[1,2.5]})"},
        {"/brax/v1/products/releaseManifest",
         R"({"identifier":"com.tolva.demo-notebook","version":"x"})"},
        {"/brax/v1/products/releaseManifest",
         R"({"identifier":"com.tolva.demo-notebook","version":"1.0.0.0.1"})"},
        {"/brax/v1/products/releaseManifest",
         R"({"identifier":"com.tolva.demo-notebook","version":"1.99999"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        PipeTestClient client(socketPath());
        client.send(longFrame(pipeMessage(c.resource, 3, c.content)));
        EXPECT_EQ(client.read().status(), 400);
    }
    // Whole numbers are still taken.
    PipeTestClient client(socketPath());
    // 9007199254740992 is 2^53, which a double holds exactly, so it counts as a whole number and
    // gets 200.
    client.send(
        longFrame(pipeMessage("/brax/v1/products/cancel", 3, R"({"taskIds":[9007199254740992]})")));
    EXPECT_EQ(client.read().status(), 200);
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceFaults, SilentConnectionsDoNotLockOthersOutAndThoseBeyondTheLimitAreClosedAtOnce) {
    // A longer idle time keeps the 40 silent connections open through all the checks that follow.
    home_.setEnv("TOLVA_SERVICE_IDLE_TIMEOUT_MS", "4000");
    ServiceProcess service;
    std::vector<std::unique_ptr<PipeTestClient>> silent;
    for (int i = 0; i < 40; ++i)
        silent.push_back(std::make_unique<PipeTestClient>(socketPath()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(serviceAnswers());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // 64 are served at once; the rest are told at once instead of waiting in the backlog.
    // (The handshake's own connection is given a moment to be let go first.)
    std::this_thread::sleep_for(200ms);
    // 40 silent plus 30 new connections come to 70. With 64 slots, the first 24 new ones are taken
    // and held, and the last 6 are closed at once.
    std::vector<std::unique_ptr<PipeTestClient>> more;
    for (int i = 0; i < 30; ++i)
        more.push_back(std::make_unique<PipeTestClient>(socketPath()));
    // Taken in the order they connected: the last six find every slot in use.
    for (std::size_t i = 24; i < more.size(); ++i)
        EXPECT_TRUE(more[i]->closedWithin(1s)) << i;
    // A held connection is open but gets nothing to read, which tells it apart from a closed one.
    for (std::size_t i = 0; i < 24; ++i)
        EXPECT_FALSE(more[i]->readableWithin(10ms)) << i;
    // Once the idle time has passed, every silent connection is gone and the service serves.
    for (auto& c : silent)
        EXPECT_TRUE(c->closedWithin(10s));
    EXPECT_TRUE(serviceAnswers());
}

// What the products folder holds when the service starts, and what must become of it.
TEST_F(ServiceFaults, StartUpKeepsCompleteInstallsAndRemovesOnlyIncompleteOnes) {
    std::string version;
    {
        ServiceProcess service;
        version = installedVersion(service);
        ASSERT_EQ(service.stop(), 0);
    }
    ASSERT_FALSE(version.empty());
    const fs::path complete = productsDir() / kProduct / version;
    // A complete install leaves a .brax-install marker in its version folder.
    ASSERT_TRUE(fs::exists(complete / ".brax-install"));

    // Folders next to it: one without a marker, one whose marker names another version.
    const fs::path noMarker = productsDir() / kProduct / "9.0.0.0";
    const fs::path wrongMarker = productsDir() / kProduct / "9.1.0.0";
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool damagedDatabaseKept;
    } cases[] = {
        {"database deleted", [] { fs::remove(database()); }, false},
        {"database not a database",
         [] { tolva::test::writeFile(database(), std::string(8192, 'x')); }, true},
        {"database intact", [] {}, false},
    };
    // The damaged folders are recreated in every case, because each start-up is expected to remove
    // them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(noMarker / "bin");
        tolva::test::writeFile(noMarker / "bin" / "tool", "half");
        fs::create_directories(wrongMarker);
        tolva::test::writeFile(wrongMarker / ".brax-install", std::string(kProduct) + "\n1.0\n");
        c.damage();
        std::error_code ec;
        // The -wal and -shm files are removed when the database was deleted or replaced, so no old
        // journal is paired with the new file; an intact database keeps them.
        for (const char* extra : {"-wal", "-shm"})
            if (c.damagedDatabaseKept || !fs::exists(database()))
                fs::remove(database().string() + extra, ec);

        ServiceProcess service;
        EXPECT_TRUE(fs::exists(complete / ".brax-install"));
        // In every case the records hold exactly the one installed version; when the database is
        // gone or unreadable, start-up rebuilds it from the install markers.
        EXPECT_EQ(recordedVersions(kProduct), std::vector<std::string>{version});
        EXPECT_FALSE(fs::exists(noMarker));
        EXPECT_FALSE(fs::exists(wrongMarker));
        bool aside = false;
        // A file that is not a database is kept aside under the products.db.damaged- prefix, while
        // a deleted database leaves nothing aside.
        for (const auto& e : fs::directory_iterator(dataDir()))
            aside = aside || e.path().filename().string().rfind("products.db.damaged-", 0) == 0;
        EXPECT_EQ(aside, c.damagedDatabaseKept);
        if (c.damagedDatabaseKept) {
            EXPECT_NE(serviceLog().find("rebuilding the records from the install markers"),
                      std::string::npos);
            // The aside copies are removed so that the next case's check starts without them.
            for (const auto& e : fs::directory_iterator(dataDir()))
                if (e.path().filename().string().rfind("products.db.damaged-", 0) == 0)
                    fs::remove(e.path());
        }
        EXPECT_EQ(service.stop(), 0);
    }
}

}  // namespace
