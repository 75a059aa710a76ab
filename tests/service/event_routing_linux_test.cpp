// Events reach the manager they belong to, with the real brax-service and real processes:
// this test process is one manager (a callback socket registered from here), tolva-cli
// processes are others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "servicelink/brax_connection_exception.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using tolva::test::ChildProcess;
using tolva::test::EventCollector;
using tolva::test::number;
using tolva::test::PrintedEvent;
using tolva::test::ReceivedEvent;
using tolva::test::text;

// Twice the bound of the other service tests. Here command-line processes and slow downloads run
// at the same time.
constexpr auto kLong = 60s;
constexpr const char* kCompleted = "brax.activity.completed";

// taskId arrives as a JSON number and is cast to an integer.
std::int64_t taskIdOf(const picojson::object& body) {
    return static_cast<std::int64_t>(number(body, "taskId"));
}

// Collects the task ids of brax.activity.* events only; helper reports and other topics are
// ignored. rfind with start position 0 tests for a prefix.
std::set<std::int64_t> tasksSeen(const std::vector<PrintedEvent>& events) {
    std::set<std::int64_t> ids;
    for (const auto& e : events)
        if (e.topic.rfind("brax.activity.", 0) == 0)
            ids.insert(taskIdOf(e.body));
    return ids;
}

// True once out holds an ending event for this task, meaning any brax.activity.* topic other than
// progress, such as brax.activity.completed.
bool printedEnd(const std::string& out, std::int64_t taskId) {
    for (const auto& e : tolva::test::printedEvents(out))
        if (e.topic != "brax.activity.progress" && e.topic.rfind("brax.activity.", 0) == 0 &&
            taskIdOf(e.body) == taskId)
            return true;
    return false;
}

// Puts the command-line program in front of the arguments. The name labels the process in the
// test's output.
ChildProcess cli(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), TOLVA_TEST_CLI_PROGRAM);
    return ChildProcess(std::move(args), name);
}

// Two installs run at the same time, one from this process and one from a tolva-cli process, and
// each side must see only its own task's events.
TEST(EventRouting, TwoManagersInstallingAtOnceEachSeeOnlyTheirOwnTask) {
    tolva::test::TempHome home;
    // Slow downloads, so that the two installs run side by side.
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "2000000");
    tolva::test::ServiceProcess service;

    EventCollector mine("cva_mine");
    ChildProcess other = cli({"install", "com.tolva.demo-sketchpad", "--watch"}, "other");
    // The second install starts only after the other process reports "started", so the two
    // downloads overlap.
    ASSERT_TRUE(other.waitForErr("started", kLong)) << other.err();
    const std::int64_t myTask =
        tolva::test::deployProduct("com.tolva.demo-notebook", mine.requestId());
    ASSERT_GE(myTask, 1);

    ASSERT_EQ(mine.waitForEnd(myTask, kLong), kCompleted);
    ASSERT_EQ(other.wait(kLong), 0) << other.err();
    const std::string err = other.err();
    // The other process writes its task id to stderr after "task ". Adding 5 skips those five
    // characters, and stoll reads the digits that follow.
    const auto at = err.find("task ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::int64_t otherTask = std::stoll(err.substr(at + 5));
    ASSERT_NE(otherTask, myTask);

    // Each progress event adds 1, because the bool comparison converts to 0 or 1.
    std::size_t mineProgress = 0;
    for (const auto& e : mine.events()) {
        // Every event this collector received belongs to this process's task.
        EXPECT_EQ(taskIdOf(e.body), myTask) << e.topic;
        mineProgress += e.topic == "brax.activity.progress";
    }
    EXPECT_GE(mineProgress, 1u);
    const auto printed = tolva::test::printedEvents(other.out());
    // The other process printed events for its own task and no other.
    EXPECT_EQ(tasksSeen(printed), std::set<std::int64_t>{otherTask}) << other.out();
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back().topic, kCompleted);
}

// A listener-less command-line install must reach a watch of the same user. A task started by a
// manager with its own listener goes only to that manager, so the watch never prints it.
TEST(EventRouting, ACommandLineInstallReachesAWatchOfTheSameUserButAnotherManagersTaskDoesNot) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
    tolva::test::ServiceProcess service;
    ChildProcess watch = cli({"watch"}, "watch");
    // The watch must be ready before anything is published, or it could miss events.
    ASSERT_TRUE(watch.waitForErr("watching events", kLong)) << watch.err();

    // A manager with a listener of its own: its task is its own.
    EventCollector manager("cva_manager");
    const std::int64_t managerTask =
        tolva::test::deployProduct("com.tolva.demo-sketchpad", manager.requestId());
    ASSERT_EQ(manager.waitForEnd(managerTask, kLong), kCompleted);

    // A command-line install from a process without a listener: its user's listeners see it.
    ChildProcess install = cli({"install", "com.tolva.demo-notebook", "--no-wait"}, "install");
    ASSERT_EQ(install.wait(kLong), 0) << install.err();
    const auto cliTask =
        static_cast<std::int64_t>(number(tolva::test::parseObject(install.out()), "taskId"));
    ASSERT_GE(cliTask, 1) << install.out();
    // Polls the watch output until it holds an ending event for the command-line task.
    ASSERT_TRUE(
        watch.waitForOut([&](const std::string& out) { return printedEnd(out, cliTask); }, kLong))
        << watch.out();
    // This test's collector belongs to the same user, so it also receives the command-line task's
    // end.
    ASSERT_EQ(manager.waitForEnd(cliTask, kLong), kCompleted);

    // Events come in publishing order, so the manager's earlier task would be there by now.
    EXPECT_EQ(tasksSeen(tolva::test::printedEvents(watch.out())), std::set<std::int64_t>{cliTask})
        << watch.out();
}

// A helper report must reach only the manager named by tool_managerPid. When that process has no
// listener, the report is accepted but relayed nowhere, and a missing or invalid pid is refused.
TEST(EventRouting, AHelperReportReachesOnlyTheManagerItNames) {
    tolva::test::TempHome home;
    tolva::test::ServiceProcess service;
    EventCollector mine("cva_mine");
    ChildProcess watch = cli({"watch"}, "watch");
    ASSERT_TRUE(watch.waitForErr("watching events", kLong)) << watch.err();

    // Returns the status and whether the service found the manager's listener.
    auto report = [](const std::string& taskId, const std::optional<std::string>& managerPid) {
        // Builds a helper report whose text fields hold "x", with progress 0 of 1. When managerPid
        // is nullopt, the tool_managerPid field is left out altogether.
        picojson::object c;
        for (const char* k : {"tool_operation", "tool_sourceDetails", "tool_targetIdentifier",
                              "tool_targetVersion", "tool_progressText"})
            c[k] = picojson::value("x");
        c["tool_taskId"] = picojson::value(taskId);
        c["tool_progress"] = picojson::value("0");
        c["tool_total"] = picojson::value("1");
        if (managerPid)
            c["tool_managerPid"] = picojson::value(*managerPid);
        // relayed counts only if the reply has a boolean relayed set to true. A refused request
        // yields its status together with false.
        try {
            const auto reply =
                tolva::test::parseObject(tolva::test::request("/brax/v1/helpertool/progress", c));
            const auto relayed = reply.find("relayed");
            return std::make_pair(200, relayed != reply.end() && relayed->second.is<bool>() &&
                                           relayed->second.get<bool>());
        } catch (const CV::BraxConnectionException& e) {
            return std::make_pair(static_cast<int>(e.status()), false);
        }
    };
    const std::string watchPid = std::to_string(watch.pid());
    const std::string myPid = std::to_string(::getpid());
    // -101 is accepted by both the watch and this process, so ids are scoped per manager. The
    // service's own pid has no listener: 200, not relayed. A missing, non-numeric or zero pid gets
    // 400.
    struct Case {
        const char* taskId;
        std::optional<std::string> managerPid;
        int status;
        bool relayed;
    } const cases[] = {
        {"-101", watchPid, 200, true},
        {"-101", myPid, 200, true},                           // the same local id in two managers
        {"-102", std::to_string(service.pid()), 200, false},  // a process without a listener
        {"-103", std::nullopt, 400, false},
        {"-104", std::string("manager"), 400, false},
        {"-105", std::string("0"), 400, false},
        {"-199", watchPid, 200, true},  // last ones: once in, every earlier one is in too
        {"-198", myPid, 200, true},
    };
    for (const auto& c : cases) {
        // The trace shows "nobody" for the case without a pid.
        SCOPED_TRACE(std::string(c.taskId) + " for " + c.managerPid.value_or("nobody"));
        EXPECT_EQ(report(c.taskId, c.managerPid), std::make_pair(c.status, c.relayed));
    }

    // Waits for -199, the watch's last report. Since events arrive in order, every earlier report
    // to the watch is in by then.
    ASSERT_TRUE(watch.waitForOut(
        [](const std::string& out) { return out.find("\"-199\"") != std::string::npos; }, kLong))
        << watch.out();
    // Waits for -198 as the last event here, which likewise means every earlier report to this
    // process has arrived.
    ASSERT_TRUE(mine.waitFor(
        [](const std::vector<ReceivedEvent>& e) {
            return !e.empty() && text(e.back().body, "tool_taskId") == "-198";
        },
        kLong));
    // Each received report is reduced to its task id and named manager, in arrival order.
    std::vector<std::pair<std::string, std::string>> watchGot, mineGot;
    for (const auto& e : tolva::test::printedEvents(watch.out()))
        watchGot.emplace_back(text(e.body, "tool_taskId"), text(e.body, "tool_managerPid"));
    for (const auto& e : mine.events())
        mineGot.emplace_back(text(e.body, "tool_taskId"), text(e.body, "tool_managerPid"));
    using Got = std::vector<std::pair<std::string, std::string>>;
    // Each side got exactly its own two reports in order. The -102 report to the service's pid
    // reached neither.
    EXPECT_EQ(watchGot, (Got{{"-101", watchPid}, {"-199", watchPid}}));
    EXPECT_EQ(mineGot, (Got{{"-101", myPid}, {"-198", myPid}}));
}

}  // namespace
