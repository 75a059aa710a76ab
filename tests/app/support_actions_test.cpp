// The support package through the "reporterror" action, with the real service in a
// temporary HOME: the package on the desktop is opened with a ZIP reader and checked for the
// build record, the collected logs and machine description, and for the absence of every
// secret the test planted (account tokens held by the service, a preference value).
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "app/actions/actions.h"
#include "app/app_controller.h"
#include "app/support/support_package.h"
#include "foundation/job_manager.h"
#include "platform/instance_lock.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "resources/action_resource.h"
#include "servicelink/brax_service_client.h"
#include "tests/app/recording_analytics.h"
#include "tests/resources/action_post.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::post;
using tolva::test::writeFile;

// Three distinct planted secrets: every package entry is later searched for each of them, so any
// copy that leaks into the package fails the test.
constexpr const char* kAccessToken = "access-7f3c91d2e5";
constexpr const char* kRefreshToken = "refresh-2b8e40a6c1";
constexpr const char* kPreferenceSecret = "pref-secret-51c0d9e3";

// Reports every account as readable, whatever name it is given.
struct AnyAccount : CV::BraxAccountReader {
    bool readAccount(const std::string&) override { return true; }
};

// Every entry of a ZIP file, name → contents.
std::map<std::string, std::string> readZip(const fs::path& file) {
    std::map<std::string, std::string> entries;
    int error = 0;
    // A failed open records a test failure and returns an empty map, so the lookups on the entries
    // below fail too.
    zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr) << file;
    if (!zip)
        return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        // Each entry must be deflated; a stored (uncompressed) entry fails here.
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        // The buffer is sized from the uncompressed size, and the read must fill it exactly.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        // Entries are keyed by name, so a later entry with a repeated name replaces the earlier
        // one.
        entries[st.name] = data;
    }
    zip_close(zip);
    return entries;
}

class SupportPackage : public ::testing::Test {
  protected:
    // Pointing TMPDIR into the temporary home lets the test plant temp-folder logs and later check
    // that nothing is left behind there.
    void SetUp() override {
        home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
        fs::create_directories(home_.path() / "tmp");
        service_ = std::make_unique<tolva::test::ServiceProcess>();
        // The Brax pool and strand are created before the controller, which is handed this job
        // manager when it is built.
        jobs_.createPoolWithStrand(CV::kBraxPoolName, CV::kBraxStrandName, 1);
        app_ = std::make_unique<CV::AppController>(&jobs_);
        app_->setAnalytics(analytics_);
        resource_ = CV::makeRef<CV::ActionResource>(jobs_);
        CV::actions::registerAll(*resource_, *app_);
    }
    // Objects are released in reverse order of creation: the action resource, then the controller,
    // then the service process.
    void TearDown() override {
        resource_.reset();
        app_.reset();
        service_.reset();
    }

    // Declared first, so it is destroyed last and outlives the service, jobs and controller that
    // use files under it.
    tolva::test::TempHome home_;
    std::unique_ptr<tolva::test::ServiceProcess> service_;
    CV::JobManager jobs_;
    std::shared_ptr<app_test::RecordingAnalytics> analytics_ =
        std::make_shared<app_test::RecordingAnalytics>();
    std::unique_ptr<CV::AppController> app_;
    CV::RefPtr<CV::ActionResource> resource_;
};

TEST_F(SupportPackage, HoldsBuildRecordLogsAndMachineButNoSecret) {
    // Secrets: tokens of a real sign-in (kept by the service in its account file) and a
    // preference value of the manager.
    CV::BraxAccountCredentials credentials;
    credentials.accessToken = kAccessToken;
    credentials.refreshToken = kRefreshToken;
    credentials.serviceName = "tolva";
    credentials.expiry = 1999999999;
    AnyAccount account;
    // A real sign-in through the service, so the tokens sit in the service's own account file; 0
    // means it succeeded.
    ASSERT_EQ(CV::BraxServiceClient().accountLogin(
                  account, platform::currentUserName().value_or(""), credentials, 1),
              0);
    app_->preferences().clientStore().setString("app.test.secret", kPreferenceSecret);
    // Files of the log folders: a crash dump goes in, a text file does not, and neither do
    // settings or key files named like logs.
    const fs::path appLogs = app_->preferences().logDirectory();
    // Of these four, only the crash dump should be packaged; the two secret-bearing files named
    // like logs must stay out.
    writeFile(appLogs / "crash-0001.dmp", "MDMP dump");
    writeFile(appLogs / "notes.txt", "not a log");
    writeFile(appLogs / "session.log.json", kPreferenceSecret);
    writeFile(appLogs / "tokens.log", kAccessToken);
    const fs::path toolLogs = platform::KnownFolders::localAppData() / "Corvane" /
                              "Korrin Server 1.5" / "Logs" / "server.log";
    writeFile(toolLogs, "earlier tool");
    // The two host logs in the temp folder are expected under logs/temp, while unrelated.log is
    // not.
    writeFile(home_.path() / "tmp" / "CEP9-AEFT.log", "host log");
    writeFile(home_.path() / "tmp" / "com.tolva.hostlink.panel.log", "extension log");
    writeFile(home_.path() / "tmp" / "unrelated.log", "someone else's");

    // Taken before the post so the package name can be predicted from this minute.
    const std::time_t before = std::time(nullptr);
    const auto answer = post(*resource_, "reporterror",
                             R"({"message":"it broke","description":"after an update",)"
                             R"("email":"user@example.com"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    picojson::value reply;
    ASSERT_TRUE(picojson::parse(reply, answer.body).empty()) << answer.body;
    const std::string zipName = reply.get("zipFile").to_str();
    EXPECT_EQ(reply.get("status").get<double>(), 200);
    EXPECT_TRUE(reply.get("handled").get<bool>());

    // Named by the local time of the build.
    std::tm local{};
    localtime_r(&before, &local);
    const std::string expectedName = CV::SupportPackageUploader::packageName(local);
    // Four-digit year, then four two-digit fields separated by underscores.
    EXPECT_TRUE(std::regex_match(zipName, std::regex(R"(TolvaErrorReport_\d{4}(_\d\d){4}\.zip)")))
        << zipName;
    const fs::path package = platform::KnownFolders::desktop() / zipName;
    ASSERT_TRUE(fs::exists(package)) << package;
    // Example: before is 09:59:58 and the package is built at 10:00:01, so the name ends 10_00;
    // before + 60 is 10:00:58, which gives the same name. Only one minute of rollover is accepted.
    if (zipName != expectedName) {  // the minute turned during the build
        std::time_t after = before + 60;
        localtime_r(&after, &local);
        EXPECT_EQ(zipName, CV::SupportPackageUploader::packageName(local));
    }

    const auto entries = readZip(package);
    std::string names;
    for (const auto& [name, data] : entries)
        names += name + "\n";

    picojson::value info;
    ASSERT_TRUE(picojson::parse(info, entries.at("ProductInfo.json")).empty());
    const std::string commit = info.get("extendedBuildInfo").get("commit").to_str();
    EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{40}"))) << commit;
    // A revision of this repository, not made up.
    const auto known =
        platform::runAndCapture({"git", "-C", TOLVA_TEST_SOURCE_DIR, "cat-file", "-t", commit});
    ASSERT_TRUE(known);
    EXPECT_EQ(known->output, "commit\n");
    EXPECT_TRUE(std::regex_match(info.get("extendedBuildInfo").get("buildTime").to_str(),
                                 std::regex(R"(\d\d:\d\d:\d\d)")));
    EXPECT_EQ(info.get("product").get("version").to_str(), "2023.2.2.7");

    // The service log file name carries a number, so any one match is enough.
    const std::regex serviceLog(R"(logs/service/brax-service-\d+\.log)");
    bool anyServiceLog = false;
    for (const auto& [name, data] : entries)
        anyServiceLog = anyServiceLog || std::regex_match(name, serviceLog);
    EXPECT_TRUE(anyServiceLog) << names;
    const struct {
        const char* name;
        bool present;
    } expected[] = {
        {"logs/app-manager/crash-0001.dmp", true},
        {"logs/app-manager/notes.txt", false},
        {"logs/app-manager/session.log.json", false},
        {"logs/app-manager/tokens.log", false},
        {"logs/earlier-tools/Korrin Server 1.5/server.log", true},
        {"logs/service/products.db", true},
        {"logs/temp/CEP9-AEFT.log", true},
        {"logs/temp/com.tolva.hostlink.panel.log", true},
        {"logs/temp/unrelated.log", false},
        {"tolva_support/overview.json", true},
        {"tolva_support/system-report.txt", true},
    };
    // Each listed name must occur exactly once or not at all; a failure message lists every
    // packaged name.
    for (const auto& e : expected)
        EXPECT_EQ(entries.count(e.name), e.present ? 1u : 0u) << e.name << " in\n" << names;
    // The manager's current log file.
    const std::string current =
        "logs/current/" + fs::path(CV::Logger::instance().defaultPath()).filename().string();
    EXPECT_EQ(entries.count(current), 1u) << current << " in\n" << names;

    picojson::value overview;
    ASSERT_TRUE(picojson::parse(overview, entries.at("tolva_support/overview.json")).empty());
    EXPECT_GE(overview.get("numCpus").get<double>(), 1);
    EXPECT_EQ(overview.get("report").get("description").to_str(), "after an update");
    EXPECT_NE(entries.at("tolva_support/system-report.txt").find("== Processor =="),
              std::string::npos);

    // Every entry, not just the logs, is searched for all three secrets.
    for (const auto& [name, data] : entries)
        for (const char* secret : {kAccessToken, kRefreshToken, kPreferenceSecret})
            EXPECT_EQ(data.find(secret), std::string::npos) << secret << " in " << name;
    // Nothing was left behind in the temporary folder.
    for (const auto& entry : fs::directory_iterator(home_.path() / "tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("tolva_report_", 0), std::string::npos);

    const auto events = analytics_->take();
    // Exactly two analytics events, with the error report recorded before the log collection.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "net.tolva.app-manager.apprequest.senderrorreport action=senderrorreport");
    EXPECT_EQ(events[1], "net.tolva.app-manager.apprequest.collectlogs action=collectlogs");
}

// Both posts usually fall in the same minute. Two .zip files on the desktop show the second
// package did not overwrite the first.
TEST_F(SupportPackage, ASecondPackageOfTheMinuteKeepsTheFirstAndAFailureHasAReason) {
    const auto first = post(*resource_, "reporterror", "{}");
    const auto second = post(*resource_, "reporterror", "{}");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    // Counts every .zip on the desktop, so the desktop is assumed to start with none.
    std::size_t packages = 0;
    for (const auto& entry : fs::directory_iterator(platform::KnownFolders::desktop()))
        packages += entry.path().extension() == ".zip";
    EXPECT_EQ(packages, 2u);

    // A desktop that cannot hold the package.
    fs::remove_all(platform::KnownFolders::desktop());
    writeFile(platform::KnownFolders::desktop(), "a file, not a folder");
    const auto failed = post(*resource_, "reporterror", "{}");
    EXPECT_EQ(failed.status, 500);
    picojson::value reply;
    ASSERT_TRUE(picojson::parse(reply, failed.body).empty()) << failed.body;
    EXPECT_NE(reply.get("reason").to_str().find("desktop folder"), std::string::npos)
        << failed.body;
}

// std::tm counts years from 1900 and months from 0, so tm_mon 1 is February; every field after the
// year is zero-padded to two digits.
TEST(SupportPackageName, YearThenMonthDayHourMinute) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    EXPECT_EQ(CV::SupportPackageUploader::packageName(t), "TolvaErrorReport_2024_02_03_09_05.zip");
}

}  // namespace
