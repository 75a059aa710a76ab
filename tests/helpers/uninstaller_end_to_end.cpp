// The uninstaller helper against the real service: an installed demo product is removed
// with progress relayed in order, its folder and record are gone, and a second run reports
// the failure without touching anything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "service/product_database.h"
#include "service/service_paths.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolva::test::ReceivedEvent;

// The demo product that is installed through the service and then removed by the helper.
constexpr const char* kProduct = "com.tolva.demo-notebook";

// Keeps, in arrival order, the events whose topic starts with "sys.helpertool." (rfind at 0 is a
// prefix test) and whose tool_taskId equals taskId, so each helper run's reports can be told
// apart.
std::vector<ReceivedEvent> helperEvents(const std::vector<ReceivedEvent>& all,
                                        const std::string& taskId) {
    std::vector<ReceivedEvent> out;
    for (const auto& e : all)
        if (e.topic.rfind("sys.helpertool.", 0) == 0 &&
            tolva::test::text(e.body, "tool_taskId") == taskId)
            out.push_back(e);
    return out;
}

// Opens a new database handle on each call and counts the installed records of the demo product.
std::size_t recordCount() {
    tolva::service::ProductDatabase db(tolva::service::ServicePaths::resolve().database);
    return db.installed(kProduct).size();
}

TEST(UninstallerHelper, RemovesAnInstalledProductThroughTheService) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
    tolva::test::ServiceProcess service;
    tolva::test::EventCollector events("cva_uninstall_test");

    // Installs the product through the service's deploy endpoint, tying its events to the
    // collector's request id, then waits until that task ends with "brax.activity.completed".
    picojson::object deploy;
    deploy["package_identifier"] = picojson::value(kProduct);
    deploy["eventStreamRequestId"] = picojson::value(static_cast<double>(events.requestId()));
    deploy["version_criteria"] = picojson::value("");
    deploy["deployment_type"] = picojson::value("install");
    const auto reply =
        tolva::test::parseObject(tolva::test::request("/brax/v1/products/deploy", deploy));
    const auto task = static_cast<std::int64_t>(
        tolva::test::number(reply.at("taskRecord").get<picojson::object>(), "taskId"));
    ASSERT_EQ(events.waitForEnd(task, 30s), "brax.activity.completed");

    tolva::service::ProductDatabase db(tolva::service::ServicePaths::resolve().database);
    const auto rows = db.installed(kProduct);
    ASSERT_EQ(rows.size(), 1u);
    const fs::path folder = rows[0].installPath;
    ASSERT_TRUE(fs::is_directory(folder));
    // Counts the top-level entries of the install folder; the helper is expected to send one
    // progress event per entry, then one completion event.
    std::size_t items = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++items;
    ASSERT_GT(items, 0u);
    // A file in another folder under the products folder must survive both runs.
    const fs::path bystander = platform::KnownFolders::productsDir(false) / "other" / "keep.txt";
    tolva::test::writeFile(bystander, "keep");

    const std::string helper =
        (fs::path(TOLVA_TEST_BUILD_DIR) / "app" / "cva-uninstaller-helper").string();
    // The negative taskId marks this run's events; the second run uses -102.
    const std::vector<std::string> argv{helper, "command=uninstall",
                                        std::string("identifier=") + kProduct,
                                        "version=" + rows[0].version, "taskId=-101"};
    auto run = platform::runAndCapture(argv, 30s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, 0);
    // Waits until this run's latest event is the completion one.
    ASSERT_TRUE(events.waitFor(
        [](const auto& all) {
            return !helperEvents(all, "-101").empty() &&
                   helperEvents(all, "-101").back().topic == "sys.helpertool.completion";
        },
        10s));
    const auto first = helperEvents(events.events(), "-101");
    // Exactly items progress events plus one completion event.
    ASSERT_EQ(first.size(), items + 1);
    // Progress counts 0 to items-1 in order, each with the total; with 3 entries the reports read
    // 0/3, 1/3, 2/3.
    for (std::size_t i = 0; i < items; ++i) {
        EXPECT_EQ(first[i].topic, "sys.helpertool.progress");
        EXPECT_EQ(tolva::test::text(first[i].body, "tool_progress"), std::to_string(i));
        EXPECT_EQ(tolva::test::text(first[i].body, "tool_total"), std::to_string(items));
    }
    EXPECT_EQ(tolva::test::text(first.back().body, "tool_hasFailed"), "0");
    // Every report names the manager that started the helper: here, this test.
    for (const auto& e : first)
        EXPECT_EQ(tolva::test::text(e.body, "tool_managerPid"), std::to_string(::getpid()));
    // The helper removed both the folder and the database record.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(recordCount(), 0u);

    // Again: the failure is reported, nothing else is touched.
    auto again =
        platform::runAndCapture({helper, "command=uninstall", std::string("identifier=") + kProduct,
                                 "version=" + rows[0].version, "taskId=-102"},
                                30s);
    ASSERT_TRUE(again);
    // The helper still exits with 0; the failure is carried by the completion event instead.
    EXPECT_EQ(again->exitCode, 0);
    ASSERT_TRUE(
        events.waitFor([](const auto& all) { return !helperEvents(all, "-102").empty(); }, 10s));
    const auto second = helperEvents(events.events(), "-102");
    // With nothing to remove there are no progress events, only a failed completion whose
    // description says "not installed".
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].topic, "sys.helpertool.completion");
    EXPECT_EQ(tolva::test::text(second[0].body, "tool_hasFailed"), "1");
    EXPECT_NE(tolva::test::text(second[0].body, "tool_errorDescription").find("not installed"),
              std::string::npos);
    EXPECT_EQ(tolva::test::readFile(bystander), "keep");
}

}  // namespace

namespace {

// Rebuilds the database from disk: after a real install, the product's record is deleted and a
// record whose folder is missing is added, then "tl1 service repair --force" must restore the
// first and drop the second.
TEST(Tl1Helper, RebuildsTheProductDatabaseFromTheProductsFolder) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
    std::string version;
    {
        tolva::test::ServiceProcess service;
        tolva::test::EventCollector events("cva_tl1_test");
        picojson::object deploy;
        deploy["package_identifier"] = picojson::value(kProduct);
        deploy["eventStreamRequestId"] = picojson::value(static_cast<double>(events.requestId()));
        deploy["version_criteria"] = picojson::value("");
        deploy["deployment_type"] = picojson::value("install");
        const auto reply =
            tolva::test::parseObject(tolva::test::request("/brax/v1/products/deploy", deploy));
        const auto task = static_cast<std::int64_t>(
            tolva::test::number(reply.at("taskRecord").get<picojson::object>(), "taskId"));
        ASSERT_EQ(events.waitForEnd(task, 30s), "brax.activity.completed");
        // The service is stopped before the test edits the database and tl1 repairs it.
        service.stop();
    }
    tolva::service::ProductDatabase db(tolva::service::ServicePaths::resolve().database);
    const auto before = db.installed(kProduct);
    ASSERT_EQ(before.size(), 1u);
    db.remove(kProduct);
    // A stale record whose folder is gone is dropped.
    tolva::service::InstalledProduct stale;
    stale.identifier = "com.tolva.demo-sketchpad";
    stale.version = "9.9.9.9";
    stale.installPath = (platform::KnownFolders::productsDir(false) / "gone").string();
    db.record(stale);

    const std::string tl1 = (fs::path(TOLVA_TEST_BUILD_DIR) / "app" / "tl1").string();
    auto run = platform::runAndCapture({tl1, "service", "repair", "--force"}, 30s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, 0) << run->output;
    const auto after = db.installed(kProduct);
    ASSERT_EQ(after.size(), 1u);
    // The rebuilt record has the same version and install path as before.
    EXPECT_EQ(after[0].version, before[0].version);
    EXPECT_EQ(after[0].installPath, before[0].installPath);
    EXPECT_TRUE(db.installed("com.tolva.demo-sketchpad").empty());
    // Without --force, the repair is refused with exit status 2.
    auto refused = platform::runAndCapture({tl1, "service", "repair"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exitCode, 2);
}

}  // namespace
