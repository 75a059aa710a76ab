// The "runningapplications" resource: which processes belong to which configured host
// (a table over process records), the answers when the configuration or the process table
// cannot be read, and the real thing: the demo host installed by the real brax-service and
// started from its installed folder is listed with its process id while it runs and gone
// once it ends, while the service and a program named like the manager never are.
#include "resources/running_applications_resource.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/job_manager.h"
#include "foundation/json.h"
#include "platform/known_folders.h"
#include "tests/resources/resource_request.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using CV::HostDetectionConfig;
using CV::RunningApplicationsResource;
using platform::ProcessEntry;
using tolva::test::Answer;
using tolva::test::send;

constexpr auto kLong = std::chrono::seconds(60);
constexpr const char* kViewer = "com.tolva.demo-viewer";

// Throws instead of asserting so it can be called as an initialiser; text that does not parse or
// deserialize ends the test with the exception.
HostDetectionConfig configOf(const char* text) {
    HostDetectionConfig c;
    const auto doc = CV::json::tryParse(text);
    if (!doc || !c.deserialize(*doc))
        throw std::runtime_error("test configuration does not read");
    return c;
}

// The listed applications as "<pid> <identifier> <name> <path> <displayName>" lines.
std::vector<std::string> listed(const std::string& body) {
    std::vector<std::string> out;
    const auto doc = CV::json::tryParse(body);
    if (!doc || !doc->IsObject() || !CV::json::find(*doc, "runningApplications"))
        return {"<no list> " + body};
    for (const auto& a : CV::json::getArray(*doc, "runningApplications").GetArray())
        out.push_back(std::to_string(CV::json::getInt(a, "pid")) + " " +
                      CV::json::getString(a, "identifier") + " " + CV::json::getString(a, "name") +
                      " " + CV::json::getString(a, "path") + " " +
                      CV::json::getString(a, "displayName"));
    return out;
}

std::set<int> pidsOf(const std::string& body) {
    std::set<int> pids;
    const auto doc = CV::json::tryParse(body);
    if (doc && doc->IsObject() && CV::json::find(*doc, "runningApplications"))
        for (const auto& a : CV::json::getArray(*doc, "runningApplications").GetArray())
            pids.insert(static_cast<int>(CV::json::getInt(a, "pid")));
    return pids;
}

TEST(RunningApplicationsMatch, ProcessesAreMatchedByTheirLinuxRow) {
    // Rows match by name, by path part, by both, and by a long name; one is macOS only, and three
    // carry identifiers of the program's own parts.
    const HostDetectionConfig config = configOf(R"({
      "configurationType": "corvane.config.brax.host-detection",
      "applications": [
        {"applicationIdentifier": "h.name", "displayName": "By Name", "linux": {"processName": "hoster"}},
        {"applicationIdentifier": "h.part", "displayName": "By Part", "linux": {"processPart": "/opt/part/"}},
        {"applicationIdentifier": "h.both", "displayName": "Both",
         "linux": {"processName": "both", "processPart": "/opt/both/bin/"}},
        {"applicationIdentifier": "h.long", "displayName": "Long", "linux": {"processName": "a-very-long-host-name"}},
        {"applicationIdentifier": "h.mac", "displayName": "Mac only", "macos": {"processName": "hoster"}},
        {"applicationIdentifier": "corvane.service.brax", "linux": {"processName": "brax-service"}},
        {"applicationIdentifier": "tolva.app-manager", "linux": {"processName": "tolva-app"}},
        {"applicationIdentifier": "tolva.app-manager.helpers", "linux": {"processName": "hoster"}}
      ]})");
    // programName comes from the path's last component, or is the short name when the path is
    // empty, as for a program that cannot be read.
    auto entry = [](int pid, const std::string& path, const std::string& shortName) {
        ProcessEntry e;
        e.pid = pid;
        e.programPath = path;
        e.programName = path.empty() ? shortName : fs::path(path).filename().string();
        e.executablePath = path;
        e.shortName = shortName;
        return e;
    };
    const std::vector<ProcessEntry> processes = {
        entry(30, "/usr/bin/hoster", "hoster"),
        entry(10, "/home/u/hoster", "hoster"),
        entry(11, "/usr/bin/hoster-not", "hoster-not"),
        entry(12, "/opt/part/tool", "tool"),
        entry(13, "/opt/both/bin/both", "both"),
        entry(14, "/usr/bin/both", "both"),         // name without the part
        entry(15, "/opt/both/bin/other", "other"),  // part without the name
        entry(16, "", "a-very-long-hos"),           // unreadable program: short name only
        entry(17, "", "hoster"),
        entry(18, "/usr/bin/brax-service", "brax-service"),
        entry(19, "/usr/bin/tolva-app", "tolva-app"),
        entry(99, "/usr/bin/hoster", "hoster"),  // this process
    };
    std::vector<std::string> got;
    // 11 is absent because the name must match exactly, 14 and 15 because the both-row needs name
    // and part, 18 and 19 as own programs, and 99 as this process. The hoster processes appear
    // under h.name only, ordered by configuration row and then by pid. 16 matches by its
    // 15-character short name, a prefix of the configured long name.
    for (const auto& r : RunningApplicationsResource::match(config, processes, 99))
        got.push_back(std::to_string(r.pid) + " " + r.identifier + " " + r.name + " " + r.path +
                      " " + r.displayName);
    const std::vector<std::string> expected = {
        "10 h.name hoster /home/u/hoster By Name",  "17 h.name hoster  By Name",
        "30 h.name hoster /usr/bin/hoster By Name", "12 h.part tool /opt/part/tool By Part",
        "13 h.both both /opt/both/bin/both Both",   "16 h.long a-very-long-hos  Long",
    };
    EXPECT_EQ(got, expected);
    for (const char* own :
         {"corvane.service.brax", "tolva.app-manager", "tolva.app-manager.helpers"})
        EXPECT_TRUE(RunningApplicationsResource::isOwnProgram(own)) << own;
    EXPECT_FALSE(RunningApplicationsResource::isOwnProgram(kViewer));
}

TEST(RunningApplicationsAnswers, ConfigurationAndProcessFailuresAreReported) {
    CV::JobManager jobs;
    std::atomic<int> loads{0};
    // The first load throws and later ones return the built-in default; loads counts every call.
    auto failingOnce = [&loads]() -> HostDetectionConfig {
        if (loads++ == 0)
            throw std::runtime_error(HostDetectionConfig::kErrInvalidDefault);
        return HostDetectionConfig::builtInDefault();
    };
    auto one = [] {
        ProcessEntry e;
        e.pid = 4242;
        e.programPath = "/opt/products/bin/tolva-viewer";
        e.programName = "tolva-viewer";
        e.shortName = "tolva-viewer";
        return std::optional<std::vector<ProcessEntry>>(std::vector<ProcessEntry>{e});
    };
    auto resource = CV::makeRef<RunningApplicationsResource>(jobs, failingOnce, one);
    const Answer failed = send(resource, "runningapplications", CV::kMethodGet);
    // A configuration that fails to load is refused at routing, with 400 as both routing status
    // and reply status.
    EXPECT_EQ(failed.routed, 400);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, RunningApplicationsResource::kConfigFailedBody);
    // The next request loads it again, once.
    for (int i = 0; i < 2; ++i) {
        const Answer a = send(resource, "runningapplications", CV::kMethodGet);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(listed(a.body),
                  std::vector<std::string>{"4242 com.tolva.demo-viewer tolva-viewer "
                                           "/opt/products/bin/tolva-viewer Tolva Viewer"});
    }
    // Three requests make two loads: the failing one, then the first success, whose configuration
    // the second success reuses.
    EXPECT_EQ(loads.load(), 2);

    auto noProcesses = CV::makeRef<RunningApplicationsResource>(
        jobs, &HostDetectionConfig::builtInDefault,
        [] { return std::optional<std::vector<ProcessEntry>>(); });
    const Answer none = send(noProcesses, "runningapplications", CV::kMethodGet);
    // Routing succeeds, but a process table that cannot be read gives 500 with a reason object.
    EXPECT_EQ(none.routed, 0);
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, std::string(R"({"reason":")") +
                             RunningApplicationsResource::kReasonNoProcesses + "\"}");
    // POST is answered as not implemented.
    EXPECT_EQ(send(noProcesses, "runningapplications", CV::kMethodPost).status, 501);
}

TEST(RunningApplicationsWithTheService, TheDemoHostIsListedWhileItRuns) {
    // TempHome comes first, so the service and the install use the temporary HOME.
    tolva::test::TempHome home;
    tolva::test::ServiceProcess service;
    tolva::test::EventCollector events;
    const std::int64_t task = tolva::test::deployProduct(kViewer, events.requestId());
    ASSERT_GE(task, 1);
    ASSERT_EQ(events.waitForEnd(task, kLong), "brax.activity.completed");
    // canonical resolves links, so the path matches the one the resource reports for the running
    // program.
    const fs::path program = fs::canonical(platform::KnownFolders::productsDir(false) / kViewer /
                                           "1.0.0.0" / "bin" / "tolva-viewer");

    // A program named like the manager (a copy of the host under the manager's name).
    const fs::path fakeManager = home.path() / "bin" / "tolva-app";
    fs::create_directories(fakeManager.parent_path());
    fs::copy_file(program, fakeManager);
    tolva::test::ChildProcess manager({fakeManager.string()}, "fake-manager");

    CV::JobManager jobs;
    // Without loaders the resource uses the real configuration and the real process table.
    auto resource = CV::makeRef<RunningApplicationsResource>(jobs);
    std::string body;
    {
        tolva::test::ChildProcess viewer({program.string()}, "viewer");
        // posix_spawn returns once the program is executed, so the process runs the script.
        const Answer a = send(resource, "runningapplications", CV::kMethodGet);
        ASSERT_EQ(a.status, 200) << a.body;
        body = a.body;
        std::vector<std::string> mine;
        for (const auto& line : listed(body))
            if (line.rfind(std::to_string(viewer.pid()) + " ", 0) == 0)
                mine.push_back(line);
        EXPECT_EQ(mine,
                  std::vector<std::string>{std::to_string(viewer.pid()) + " " + kViewer +
                                           " tolva-viewer " + program.string() + " Tolva Viewer"})
            << body;
        const auto pids = pidsOf(body);
        EXPECT_EQ(pids.count(service.pid()), 0u) << body;
        EXPECT_EQ(pids.count(manager.pid()), 0u) << body;
        EXPECT_EQ(pids.count(static_cast<int>(::getpid())), 0u) << body;
        for (const auto& line : listed(body)) {
            EXPECT_EQ(line.find("corvane.service.brax"), std::string::npos) << line;
            EXPECT_EQ(line.find("tolva.app-manager"), std::string::npos) << line;
        }
        // Requires the viewer to end within the timeout after SIGTERM.
        EXPECT_EQ(viewer.signal(SIGTERM, kLong), 0);
        // Stopped (and reaped): not listed any more.
        const Answer after = send(resource, "runningapplications", CV::kMethodGet);
        ASSERT_EQ(after.status, 200) << after.body;
        EXPECT_EQ(pidsOf(after.body).count(viewer.pid()), 0u) << after.body;
    }
    // The fake manager still runs, so its absence from the list did not come from its having
    // exited.
    EXPECT_TRUE(manager.running());
}

}  // namespace
