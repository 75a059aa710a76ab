// The deployment manager against the real brax-service and the real helpers: a product in
// the user's own products folder is removed by the uninstaller started as the user (no
// elevation tool; these tests run without a polkit agent), its reports reaching the manager
// through the event stream relay; the database reset starts the real tl1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deployment/deployment_manager.h"
#include "deployment/helper_launch.h"
#include "deployment/linux_deployment_runner.h"
#include "platform/known_folders.h"
#include "service/product_database.h"
#include "service/service_paths.h"
#include "servicelink/brax_event_stream_relay.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using CV::DeploymentManager;
using CV::LinuxDeploymentRunner;

constexpr const char* kProduct = "com.tolva.demo-notebook";

// The interface's side: every event, as topic and JSON text.
class Recorder : public CV::RemoteEventDispatcher {
  public:
    using Events = std::vector<std::pair<std::string, CV::json::Document>>;
    Dispatch eventDispatcher() override {
        return [this](const std::string& topic, const CV::Serializable& payload) {
            CV::json::Document d;
            d.SetObject();
            payload.serialize(d, d.GetAllocator());
            std::lock_guard<std::mutex> hold(lock_);
            events_.emplace_back(topic, CV::json::write(d));
            changed_.notify_all();
        };
    }
    // The events of one task (by "task"."taskId").
    std::vector<std::pair<std::string, std::string>> taskEvents(std::int64_t taskId) {
        std::lock_guard<std::mutex> hold(lock_);
        return taskEventsLocked(taskId);
    }
    // Waits until the task's last event is one that ends it; its topic ("" on time-out).
    std::string waitForEnd(std::int64_t taskId) {
        std::unique_lock<std::mutex> hold(lock_);
        std::string end;
        changed_.wait_for(hold, 60s, [&] {
            const auto events = taskEventsLocked(taskId);
            if (!events.empty() && events.back().first != "brax.activity.progress")
                end = events.back().first;
            return !end.empty();
        });
        return end;
    }

  private:
    std::vector<std::pair<std::string, std::string>> taskEventsLocked(std::int64_t taskId) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [topic, body] : events_) {
            auto doc = CV::json::parse(body);
            if (CV::json::getInt(CV::json::getObject(doc, "task"), "taskId") == taskId)
                out.emplace_back(topic, body);
        }
        return out;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

bool waitForEnd(const CV::RefPtr<CV::JobBase>& job) {
    for (int i = 0; i < 3000 && job->isSubmitted(); ++i)
        std::this_thread::sleep_for(10ms);
    return !job->isSubmitted();
}

class UninstallEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        home_.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
        service_ = std::make_unique<tolva::test::ServiceProcess>();
        recorder_ = std::make_shared<Recorder>();
        manager_ = std::make_unique<DeploymentManager>(
            std::make_unique<LinuxDeploymentRunner>(fs::path(TOLVA_TEST_BUILD_DIR) / "app"));
        relay_ = std::make_unique<CV::BraxEventStreamRelay>(nullptr, manager_.get());
        relay_->initialize(recorder_);
        manager_->setEventTarget(recorder_, relay_->eventStreamRequestId());
    }
    void TearDown() override {
        relay_.reset();
        service_.reset();
    }

    // Installs the demo product through the service; its install folder.
    fs::path install() {
        picojson::object c;
        c["package_identifier"] = picojson::value(kProduct);
        c["eventStreamRequestId"] =
            picojson::value(static_cast<double>(relay_->eventStreamRequestId()));
        c["version_criteria"] = picojson::value("");
        c["deployment_type"] = picojson::value("install");
        const auto reply =
            tolva::test::parseObject(tolva::test::request("/brax/v1/products/deploy", c));
        const auto task = static_cast<std::int64_t>(
            tolva::test::number(reply.at("taskRecord").get<picojson::object>(), "taskId"));
        EXPECT_EQ(recorder_->waitForEnd(task), "brax.activity.completed");
        const auto rows = records();
        return rows.size() == 1 ? fs::path(rows[0].installPath) : fs::path();
    }
    // The service's records of the demo product.
    static std::vector<tolva::service::InstalledProduct> records() {
        tolva::service::ProductDatabase db(tolva::service::ServicePaths::resolve().database);
        return db.installed(kProduct);
    }

    tolva::test::TempHome home_;
    std::unique_ptr<tolva::test::ServiceProcess> service_;
    std::shared_ptr<Recorder> recorder_;
    std::unique_ptr<DeploymentManager> manager_;
    std::unique_ptr<CV::BraxEventStreamRelay> relay_;
};

TEST_F(UninstallEndToEnd, TheUsersProductIsRemovedByTheUninstallerStartedAsTheUser) {
    const fs::path folder = install();
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    std::size_t items = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++items;
    ASSERT_GT(items, 0u);
    const std::string version = folder.filename().string();

    // The products folder is this user's (the service made it): the uninstaller starts as
    // the program itself.
    const auto where = CV::ServiceInstallation::probe();
    EXPECT_EQ(where.productsDir, platform::KnownFolders::productsDir(false));
    EXPECT_TRUE(where.productsOwnedByUser);
    const LinuxDeploymentRunner runner(fs::path(TOLVA_TEST_BUILD_DIR) / "app");
    const auto plan = runner.plan(CV::HelperTool::kUninstaller, {});
    EXPECT_EQ(plan.privilege, platform::Privilege::kCurrentUser);
    EXPECT_EQ(plan.command().front(),
              (fs::path(TOLVA_TEST_BUILD_DIR) / "app" / "cva-uninstaller-helper").string());

    const auto task = manager_->uninstall(kProduct, version, 0);
    EXPECT_EQ(task, -101);
    ASSERT_EQ(recorder_->waitForEnd(task), "brax.activity.completed");
    const auto events = recorder_->taskEvents(task);
    ASSERT_EQ(events.size(), items + 1);  // one progress event per item, then the completion
    for (std::size_t i = 0; i < items; ++i)
        EXPECT_EQ(events[i].first, "brax.activity.progress") << events[i].second;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(manager_->activeCount(), 0u);

    // Again: the uninstaller reports that the product is not installed, once.
    const auto again = manager_->uninstall(kProduct, version, 0);
    ASSERT_EQ(recorder_->waitForEnd(again), "brax.activity.error");
    const auto second = recorder_->taskEvents(again);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].second.find("not installed"), std::string::npos) << second[0].second;
    EXPECT_EQ(manager_->activeCount(), 0u);
}

TEST_F(UninstallEndToEnd, TheDatabaseResetStartsTl1WhichRebuildsTheRecords) {
    const fs::path folder = install();
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    {
        tolva::service::ProductDatabase db(tolva::service::ServicePaths::resolve().database);
        db.remove(kProduct);
    }
    ASSERT_TRUE(records().empty());

    const auto job = manager_->resetDatabase();
    ASSERT_TRUE(job->started()) << job->failure();
    ASSERT_TRUE(waitForEnd(job));
    EXPECT_EQ(job->result(), CV::kJobDone);
    EXPECT_EQ(job->exitCode(), 0);
    const auto rows = records();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(fs::path(rows[0].installPath), folder);
}

}  // namespace
