/*
 * Tests DeploymentManager driving the real Linux runner against shell-script helpers written into
 * a temporary folder. The outcome is watched through three views: the events a recording
 * dispatcher collects, the manager's list of active uninstalls, and the jobs the runner returns.
 * JobKeepingRunner keeps each uninstall job so a test can wait for its end; RecordingDispatcher
 * turns each published payload into JSON text and wakes anyone waiting. A test writes a helper
 * first, then starts an operation, then feeds progress or completion reports shaped as a helper
 * sends them. It checks that each task ends exactly once.
 */
#include "deployment/deployment_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "deployment/linux_deployment_runner.h"
#include "foundation/job_manager.h"
#include "tests/support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using CV::DeploymentManager;
using CV::LinuxDeploymentRunner;

// The real Linux runner, keeping the uninstall jobs it made so that a test can wait for the
// end of a helper run.
class JobKeepingRunner : public LinuxDeploymentRunner {
  public:
    using LinuxDeploymentRunner::LinuxDeploymentRunner;
    // Starts the uninstall through the base runner unchanged and only records the job it returned,
    // so lastJob can later wait on it.
    CV::RefPtr<CV::JobBase> uninstall(const std::string& identifier, const std::string& version,
                                      std::int64_t taskId,
                                      const CV::RefPtr<CV::DMUninstallActivityProgress>& activity,
                                      CV::UninstallEndHandler onEnd) override {
        auto job = LinuxDeploymentRunner::uninstall(identifier, version, taskId, activity,
                                                    std::move(onEnd));
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(job);
        return job;
    }
    CV::RefPtr<CV::JobBase> lastJob() {
        std::lock_guard<std::mutex> hold(lock_);
        // nullptr until the first uninstall.
        return jobs_.empty() ? nullptr : jobs_.back();
    }

  private:
    std::mutex lock_;
    std::vector<CV::RefPtr<CV::JobBase>> jobs_;
};

// Waits until the job has passed its finish step; false after 20 s.
bool waitForEnd(const CV::RefPtr<CV::JobBase>& job) {
    // Polls every 10 ms, at most 2000 times; isSubmitted turns false once the job has finished.
    for (int i = 0; i < 2000 && job->isSubmitted(); ++i)
        std::this_thread::sleep_for(10ms);
    return !job->isSubmitted();
}

// Collects the events the interface would receive.
class RecordingDispatcher : public CV::RemoteEventDispatcher {
  public:
    struct Event {
        std::string topic;
        std::string body;
    };
    // Each call serializes the payload into a fresh JSON object, stores its topic and text under
    // the lock, and wakes every waiter.
    Dispatch eventDispatcher() override {
        return [this](const std::string& topic, const CV::Serializable& payload) {
            CV::json::Document doc;
            doc.SetObject();
            payload.serialize(doc, doc.GetAllocator());
            std::lock_guard<std::mutex> hold(lock_);
            events_.push_back({topic, CV::json::write(doc)});
            cv_.notify_all();
        };
    }
    // Waits until n events arrived; false after 10 s.
    bool waitFor(std::size_t n) {
        std::unique_lock<std::mutex> hold(lock_);
        // With a predicate, wait_for returns whether the count was reached, even when the 10 s run
        // out.
        return cv_.wait_for(hold, 10s, [&] { return events_.size() >= n; });
    }
    // Returns a copy, so callers can read it while more events arrive.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

class DeploymentManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Helpers live in a folder of the temporary home, so each test starts with no helper at
        // all.
        helperDir_ = home_.path() / "helpers";
        std::filesystem::create_directories(helperDir_);
        auto runner = std::make_unique<JobKeepingRunner>(helperDir_);
        // The raw pointer is taken before ownership moves into the manager, which keeps the runner
        // alive for the test.
        runner_ = runner.get();
        manager_ = std::make_unique<DeploymentManager>(std::move(runner));
        dispatcher_ = CV::makeRef<RecordingDispatcher>();
        // The 7 comes back as eventStreamRequestId at the end of every published event.
        manager_->setEventTarget(dispatcher_, 7);
    }

    // Puts a helper in place (by default the uninstaller): a script with the given body.
    void writeHelper(const std::string& body, mode_t mode = 0755,
                     const std::string& start = "#!/bin/sh\n",
                     const char* name = LinuxDeploymentRunner::kUninstallerName) {
        // The mode and the first line are separate so a case can write a file that is not
        // executable (0644) or one without an interpreter line.
        const auto path = helperDir_ / name;
        tolva::test::writeFile(path, start + body + "\n");
        ::chmod(path.c_str(), mode);
    }

    // Every field is a string, numbers included. ProgressAndCompletionReports expects 0.75 for
    // index 2 of 4, which fits a zero-based index: (2 + 1) / 4.
    CV::json::Document progress(std::int64_t task, int index, int total) {
        return CV::json::parse(
            R"({"tool_operation":"uninstall","tool_sourceDetails":"","tool_taskId":")" +
            std::to_string(task) +
            R"(","tool_targetIdentifier":"p","tool_targetVersion":"1","tool_progress":")" +
            std::to_string(index) + R"(","tool_total":")" + std::to_string(total) +
            R"(","tool_progressText":""})");
    }
    // why is pasted into the JSON text as it stands, so callers pass it without quotes or
    // backslashes.
    CV::json::Document completion(std::int64_t task, bool failed, const std::string& why) {
        return CV::json::parse(
            R"({"tool_operation":"uninstall","tool_sourceDetails":"","tool_taskId":")" +
            std::to_string(task) +
            R"(","tool_targetIdentifier":"p","tool_targetVersion":"1","tool_hasAborted":"0",)"
            R"("tool_hasFailed":")" +
            std::string(failed ? "1" : "0") + R"(","tool_errorDescription":")" + why +
            R"(","tool_errorContext":"","tool_errorCode":""})");
    }

    tolva::test::TempHome home_;
    std::filesystem::path helperDir_;
    JobKeepingRunner* runner_ = nullptr;  // owned by manager_
    std::unique_ptr<DeploymentManager> manager_;
    CV::RefPtr<RecordingDispatcher> dispatcher_;
};

// Whether a report for the task is refused as one of no running uninstall.
bool completionIsUnknown(DeploymentManager& manager, const CV::json::Value& report) {
    try {
        manager.helperCompletion(report);
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) == DeploymentManager::kErrNoProgress;
    }
    return false;
}

TEST_F(DeploymentManagerTest, LocalTaskIdsCountDownFromMinus101) {
    // Runs until the temporary home is gone, so every task is still running when counted.
    writeHelper("while [ -d '" + home_.path().string() + "' ]; do sleep 0.02; done");
    // Local ids are handed out as -101, -102 and so on when the caller passes 0.
    EXPECT_EQ(manager_->uninstall("a", "1.0", 0), -101);
    EXPECT_EQ(manager_->uninstall("b", "1.0", 0), -102);
    EXPECT_EQ(manager_->uninstall("c", "1.0", 55), 55);
    EXPECT_EQ(manager_->uninstall("d", "1.0", 0), -104);  // the counter moved for 55 too
    EXPECT_EQ(manager_->activeCount(), 4u);
    // The work item carries the identifier as productIdentifier and the version as
    // contentIdentifier.
    auto item = manager_->activeUninstall(-101)->currentWorkItem();
    EXPECT_EQ(item->productIdentifier, "a");
    EXPECT_EQ(item->contentIdentifier, "1.0");
}

// Each case yields one error event: a missing file, a file without execute permission, a file
// without an interpreter line, or a helper that exits with a nonzero code.
TEST_F(DeploymentManagerTest, LaunchFailuresAndBadExitsBecomeErrorsAndLeaveTheActiveList) {
    struct Case {
        const char* helper;  // script body; nullptr: no helper at all
        mode_t mode;
        const char* start;
        const char* reason;
    } cases[] = {
        {nullptr, 0, "", "uninstall tool not found"},
        {"exit 0", 0644, "#!/bin/sh\n", "access denied"},
        {"not a program", 0755, "", "bad format"},
        {"exit 3", 0755, "#!/bin/sh\n", "bad exit: 3"},
        {"exit 200", 0755, "#!/bin/sh\n", "bad exit: 200"},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        // The previous case's helper is removed, so a nullptr case really has no helper.
        std::filesystem::remove(helperDir_ / LinuxDeploymentRunner::kUninstallerName);
        if (c.helper)
            writeHelper(c.helper, c.mode, c.start);
        const auto task = manager_->uninstall("p", "1", 0);
        // Each case adds exactly one event, so the count grows by one per round.
        ASSERT_TRUE(dispatcher_->waitFor(++expected)) << c.reason;
        const auto event = dispatcher_->events().back();
        EXPECT_EQ(event.topic, "brax.activity.error");
        EXPECT_NE(event.body.find(R"("reason":")" + std::string(c.reason) + "\""),
                  std::string::npos)
            << event.body;
        // The task's id and the event stream's at the top, as the service's task events have them.
        const std::string tail =
            R"(,"taskId":)" + std::to_string(task) + R"(,"eventStreamRequestId":7})";
        // std::min keeps substr in range when the body is shorter than the expected tail.
        EXPECT_EQ(event.body.substr(event.body.size() - std::min(event.body.size(), tail.size())),
                  tail)
            << event.body;
        // The error was the task's end: it left the active list before it was published, and a
        // late report for it is one of an unknown task.
        EXPECT_EQ(manager_->activeUninstall(task), nullptr) << c.reason;
        EXPECT_TRUE(completionIsUnknown(*manager_, completion(task, false, ""))) << c.reason;
        // Even after a launch failure a job was made, and it ends as failed.
        ASSERT_TRUE(waitForEnd(runner_->lastJob()));
        EXPECT_EQ(runner_->lastJob()->result(), CV::kJobFailed);
    }
    EXPECT_EQ(manager_->activeCount(), 0u);
    EXPECT_EQ(dispatcher_->events().size(), expected);
}

// However the helper's exit and its completion report meet, the task ends once: with its
// report when one arrives (before the job sees the exit or within the grace period after
// it), else with the exit's error.
TEST_F(DeploymentManagerTest, ExitAndCompletionEndTheTaskOnce) {
    // The exit code decides the job's result, while the report, when it arrives in time, decides
    // the event: exit 0 with a failed report gives an error event and a done job.
    enum class Report { kNone, kBeforeExit, kAfterExit };
    struct Case {
        int exitCode;
        Report report;
        bool reportFails;
        const char* topic;
        const char* reason;  // of the error event, if any
        CV::eJobResult jobResult;
    } cases[] = {
        {0, Report::kBeforeExit, false, "brax.activity.completed", nullptr, CV::kJobDone},
        {0, Report::kAfterExit, false, "brax.activity.completed", nullptr, CV::kJobDone},
        {0, Report::kBeforeExit, true, "brax.activity.error", "not installed", CV::kJobDone},
        {3, Report::kBeforeExit, true, "brax.activity.error", "not installed", CV::kJobFailed},
        {3, Report::kNone, false, "brax.activity.error", "bad exit: 3", CV::kJobFailed},
        {0, Report::kNone, false, "brax.activity.error",
         "the uninstaller ended without reporting its result", CV::kJobFailed},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        // The file names carry the case number, so no marker from an earlier case is found.
        const auto go = home_.path() / ("go" + std::to_string(n));
        const auto exited = home_.path() / ("exited" + std::to_string(n));
        ++n;
        // Waits for the test's signal (or the temporary home's end), notes its exit, exits.
        writeHelper("while [ ! -e '" + go.string() + "' ] && [ -d '" + home_.path().string() +
                    "' ]; do sleep 0.02; done; : > '" + exited.string() + "'; exit " +
                    std::to_string(c.exitCode));
        // Event count before this case, so each case checks only the one event it adds.
        const std::size_t before = dispatcher_->events().size();
        const auto task = manager_->uninstall("p", "1", 0);
        const auto job = runner_->lastJob();
        // Sent before go is written, so the report surely arrives while the helper still waits.
        if (c.report == Report::kBeforeExit)
            manager_->externalToolCompletion(completion(task, c.reportFails, "not installed"));
        tolva::test::writeFile(go, "");
        if (c.report == Report::kAfterExit) {
            // Waits up to 5 s for the helper's exit marker, then sends the report after the exit,
            // within the grace period.
            for (int i = 0; i < 500 && !std::filesystem::exists(exited); ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(std::filesystem::exists(exited));
            manager_->externalToolCompletion(completion(task, c.reportFails, "not installed"));
        }
        ASSERT_TRUE(waitForEnd(job));
        EXPECT_EQ(job->result(), c.jobResult);
        const auto events = dispatcher_->events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().topic, c.topic);
        if (c.reason) {
            EXPECT_NE(events.back().body.find(R"("reason":")" + std::string(c.reason) + "\""),
                      std::string::npos)
                << events.back().body;
        }
        EXPECT_EQ(manager_->activeCount(), 0u);
        // Once ended, the task is gone: a late report is refused, and no second event is
        // published.
        EXPECT_TRUE(completionIsUnknown(*manager_, completion(task, false, "")));
        EXPECT_EQ(dispatcher_->events().size(), before + 1);
    }
}

// The database reset and the repair start their tool at once: a tool that is missing is
// known when the call returns, and its job fails; one that runs ends with its exit.
TEST_F(DeploymentManagerTest, ServiceToolsTellStartedFromNotStarted) {
    // The reset runs the database tool, the repair runs the deployer. Each ok script exits 9
    // unless its arguments are exactly the expected ones, so a done result also proves the
    // arguments.
    struct Case {
        const char* name;
        bool repair;
        const char* script;  // nullptr: no tool at all
        bool started;
        CV::eJobResult result;
        std::optional<int> exitCode;
    } cases[] = {
        {"reset missing", false, nullptr, false, CV::kJobFailed, std::nullopt},
        {"repair missing", true, nullptr, false, CV::kJobFailed, std::nullopt},
        {"reset ok", false, "[ \"$*\" = 'service repair --force' ] || exit 9", true, CV::kJobDone,
         0},
        {"repair ok", true, "[ \"$*\" = 'repair=com.corvane.service' ] || exit 9", true,
         CV::kJobDone, 0},
        {"repair exits 1", true, "exit 1", true, CV::kJobFailed, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* tool = c.repair ? LinuxDeploymentRunner::kDeployerName
                                    : LinuxDeploymentRunner::kDatabaseToolName;
        std::filesystem::remove(helperDir_ / tool);
        if (c.script)
            writeHelper(c.script, 0755, "#!/bin/sh\n", tool);
        const CV::RefPtr<CV::HelperToolJob> job =
            c.repair ? manager_->repairService() : manager_->resetDatabase();
        ASSERT_NE(job, nullptr);
        // started and an empty failure text always go together; a tool that cannot start has a
        // failure text as soon as the call returns.
        EXPECT_EQ(job->started(), c.started);
        EXPECT_EQ(job->failure().empty(), c.started) << job->failure();
        EXPECT_EQ(job->program(), (helperDir_ / tool).string());
        ASSERT_TRUE(waitForEnd(job));
        EXPECT_EQ(job->result(), c.result);
        // A tool that never started has no exit code at all, not 0.
        EXPECT_EQ(job->exitCode(), c.exitCode);
    }
}

TEST_F(DeploymentManagerTest, HelperArgumentsAreSeparateArgvElements) {
    const auto out = home_.path() / "args.txt";
    // The script writes each argument on its own line, so the file shows how many there were and
    // what each held.
    writeHelper("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out.string() + "'; done");
    // The identifier's semicolon and spaces and the version's quotes must arrive unchanged, each
    // inside one argument.
    manager_->uninstall("com.x; rm -rf /", "1 \"2\"", 0);
    // taskId is the last argument written, so its line means the file is complete; gives up after
    // about 4 s.
    for (int i = 0; i < 200 && tolva::test::readFile(out).find("taskId") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tolva::test::readFile(out),
              "command=uninstall\nidentifier=com.x; rm -rf /\nversion=1 \"2\"\ntaskId=-101\n");
}

TEST_F(DeploymentManagerTest, ProgressAndCompletionReports) {
    const auto go = home_.path() / "go";
    // Waits for the test's signal; gives up when the temporary home is gone.
    writeHelper("while [ ! -e '" + go.string() + "' ] && [ -d '" + home_.path().string() +
                "' ]; do sleep 0.02; done");
    const auto task = manager_->uninstall("p", "1", 0);
    auto activity = manager_->activeUninstall(task);
    // Stage 1 means the helper was started; reports are sent only after that, as a real helper
    // would send them.
    for (int i = 0; i < 500 && activity->currentStageIdx() != 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(activity->currentStageIdx(), 1);

    manager_->helperProgress(progress(task, 2, 4));
    ASSERT_TRUE(dispatcher_->waitFor(1));
    EXPECT_EQ(dispatcher_->events()[0].topic, "brax.activity.progress");
    EXPECT_FLOAT_EQ(activity->progress(), 0.75f);
    EXPECT_NE(dispatcher_->events()[0].body.find(R"("progress":0.75)"), std::string::npos)
        << dispatcher_->events()[0].body;
    // The same progress again changes nothing, so no event is published.
    manager_->helperProgress(progress(task, 2, 4));  // repeated: nothing published
    EXPECT_EQ(dispatcher_->events().size(), 1u);
    // A report whose taskId is not a number is dropped without throwing, while a well-formed one
    // for an unknown task throws.
    manager_->helperProgress(CV::json::parse(R"({"tool_taskId":"x"})"));  // unreadable
    EXPECT_EQ(dispatcher_->events().size(), 1u);
    EXPECT_THROW(manager_->helperProgress(progress(999, 0, 1)), std::runtime_error);

    tolva::test::writeFile(go, "");
    // A failed report is accepted (true) and ends the task with an error event, taking it off the
    // active list.
    EXPECT_TRUE(manager_->helperCompletion(completion(task, true, "not installed")));
    ASSERT_TRUE(dispatcher_->waitFor(2));
    EXPECT_EQ(dispatcher_->events()[1].topic, "brax.activity.error");
    EXPECT_NE(dispatcher_->events()[1].body.find(R"("reason":"not installed")"), std::string::npos);
    EXPECT_EQ(manager_->activeUninstall(task), nullptr);
    try {
        manager_->helperCompletion(completion(task, false, ""));
        ADD_FAILURE() << "a second completion was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "can't find progress");
    }
    // A report without any fields returns false instead of throwing.
    EXPECT_FALSE(manager_->helperCompletion(CV::json::parse("{}")));
}

TEST_F(DeploymentManagerTest, SuccessfulCompletionFinishes) {
    writeHelper("exit 0");
    const auto task = manager_->uninstall("p", "1", 0);
    auto activity = manager_->activeUninstall(task);
    // A helper reports its completion only after it was started: wait for that, as a real
    // report would.
    for (int i = 0; i < 500 && activity->currentStageIdx() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(activity->currentStageIdx(), 1);
    // externalToolCompletion takes the same report shape as helperCompletion; success publishes
    // completed and moves the activity to stage 2.
    manager_->externalToolCompletion(completion(task, false, ""));
    ASSERT_TRUE(dispatcher_->waitFor(1));
    EXPECT_EQ(dispatcher_->events()[0].topic, "brax.activity.completed");
    EXPECT_EQ(activity->currentStageIdx(), 2);
    // The relay's entry point logs instead of throwing.
    EXPECT_NO_THROW(manager_->externalToolCompletion(completion(task, false, "")));
}

TEST(DeploymentManagerNoRunner, EveryOperationIsNotSupported) {
    DeploymentManager m(nullptr);
    // Unary + turns each captureless lambda into a plain function pointer, so the list has one
    // element type.
    for (auto op : {+[](DeploymentManager& d) { d.uninstall("a", "1", 0); },
                    +[](DeploymentManager& d) { d.repairService(); },
                    +[](DeploymentManager& d) { d.resetDatabase(); },
                    +[](DeploymentManager& d) { d.reserved(); }}) {
        try {
            op(m);
            // Reached only when the operation did not throw.
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Platform not supported");
        }
    }
}

TEST(LinuxDeploymentRunnerReasons, ErrnoToReason) {
    EXPECT_EQ(LinuxDeploymentRunner::launchFailureReason(ENOENT), "uninstall tool not found");
    EXPECT_EQ(LinuxDeploymentRunner::launchFailureReason(EACCES), "access denied");
    EXPECT_EQ(LinuxDeploymentRunner::launchFailureReason(ENOEXEC), "bad format");
    // Any errno without its own reason maps to an empty text.
    EXPECT_EQ(LinuxDeploymentRunner::launchFailureReason(EIO), "");
}

}  // namespace
