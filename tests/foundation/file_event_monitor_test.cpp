// The file event monitor as a job of a real job manager, on real folders of a temporary HOME.
#include "foundation/file_event_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/job_manager.h"
#include "foundation/promise.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the path of every event; can hold the monitor's loop inside notify.
class Recorder : public CV::Observer<CV::FileEventBatch> {
  public:
    // Runs on the monitor's loop thread. Under the lock it records the batch size and every path,
    // checks that each event has no second path and kind 0, and wakes waiters. When a hold is
    // armed and the latest path matches, it sets held_ and blocks until release() clears holdOn_.
    // This stalls the monitor's loop so that further changes pile up in its queue.
    void notify(CV::FileEventBatch& batch) override {
        std::unique_lock<std::mutex> g(lock_);
        batchSizes_.push_back(batch.size());
        for (const auto& e : batch) {
            paths_.push_back(e->path());
            EXPECT_EQ(e->secondPath(), "");
            EXPECT_EQ(e->kind(), 0u);
        }
        cv_.notify_all();
        if (holdOn_ && !paths_.empty() && paths_.back() == holdOn_path_) {
            held_ = true;
            cv_.notify_all();
            // wait gives up lock_ while blocked, so waitHeld, release and the other accessors
            // still work from the test thread.
            cv_.wait(g, [&] { return !holdOn_; });
        }
    }
    // Waits until an event with the path arrived.
    bool waitFor(const std::string& path, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> g(lock_);
        // The predicate is checked again under lock_ on every wake, so a notify for some other
        // path does not end the wait early.
        return cv_.wait_for(g, limit, [&] { return count(path) > 0; });
    }
    std::size_t countOf(const std::string& path) {
        std::lock_guard<std::mutex> g(lock_);
        return count(path);
    }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> g(lock_);
        return paths_;
    }
    std::vector<std::size_t> batchSizes() {
        std::lock_guard<std::mutex> g(lock_);
        return batchSizes_;
    }
    // Only the paths are cleared; batch sizes keep accumulating across clear().
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        paths_.clear();
    }
    // The next event with this path keeps the loop inside notify until release().
    void holdOn(const std::string& path) {
        std::lock_guard<std::mutex> g(lock_);
        holdOn_ = true;
        holdOn_path_ = path;
        // held_ is reset so that waitHeld waits for this hold, not an earlier one.
        held_ = false;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, 5s, [&] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> g(lock_);
        holdOn_ = false;
        cv_.notify_all();
    }

  private:
    // Callers must already hold lock_.
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& p : paths_)
            n += p == path;
        return n;
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::string> paths_;
    std::vector<std::size_t> batchSizes_;
    // holdOn_ arms the hold and is cleared by release(); held_ tells the test that notify is
    // blocked.
    bool holdOn_ = false;
    bool held_ = false;
    std::string holdOn_path_;
};

// A monitor that tells when its job has finished.
class TestMonitor : public CV::FileEventMonitor {
  public:
    // Resolves the promise with the job's result, so tests and TearDown can wait for the loop to
    // end.
    void onFinished(CV::eJobResult result) override { finished->resolve(result); }
    CV::RefPtr<CV::Promise<CV::eJobResult>> finished = CV::makePromise<CV::eJobResult>();
};

class FileEventMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = home_.path() / "products";
        fs::create_directories(root_ / "existing");
        // submit() names this pool and strand, so they are created before any test starts the
        // monitor.
        jm_.createPoolWithStrand(CV::FileEventMonitor::kPoolName, CV::FileEventMonitor::kStrandName,
                                 1);
        monitor_ = CV::makeRef<TestMonitor>();
        monitor_->setJobManager(&jm_);
        monitor_->addObserver(&recorder_);
    }
    void TearDown() override {
        // stop() is called even if the job was never submitted; only a submitted job is expected
        // to finish, so only then is the promise awaited.
        monitor_->stop();
        if (submitted_) {
            EXPECT_TRUE(monitor_->finished->waitFor(5000));
        }
    }

    void start() {
        ASSERT_TRUE(jm_.submit(monitor_, CV::FileEventMonitor::kPoolName,
                               CV::FileEventMonitor::kStrandName));
        submitted_ = true;
    }
    // The watch exists once a probe written into the folder is reported.
    void waitUntilWatching(const fs::path& folder) {
        const fs::path probe = folder / ".probe";
        bool seen = false;
        // Up to 100 rounds of 50 ms each. Rewriting the probe every round makes fresh events, so a
        // watch set up between rounds is still noticed.
        for (int i = 0; i < 100 && !seen; ++i) {
            tolva::test::writeFile(probe, "p");
            seen = recorder_.waitFor(folder.string(), 50ms);
        }
        ASSERT_TRUE(seen) << folder;
        fs::remove(probe);
        // The pause lets events from the probe's removal arrive before clear(), so they do not
        // leak into the test's own checks.
        std::this_thread::sleep_for(50ms);
        recorder_.clear();
    }

    tolva::test::TempHome home_;
    fs::path root_;
    CV::JobManager jm_;
    Recorder recorder_;
    CV::RefPtr<TestMonitor> monitor_;
    bool submitted_ = false;
};

TEST_F(FileEventMonitorTest, ReportsTheFolderWhereActivityHappened) {
    // Adding a folder is allowed only before start(); AddFolderWhileRunningThrows shows it throws
    // afterwards.
    monitor_->addFolder(root_.string() + "/");  // a trailing separator is not doubled
    // A folder that does not exist is added as well; watching root still works with it in the
    // list.
    monitor_->addFolder((home_.path() / "no-such-folder").string());
    start();
    waitUntilWatching(root_);

    const std::string r = root_.string();
    tolva::test::writeFile(root_ / "new.txt", "content");  // creation + write: two events
    ASSERT_TRUE(recorder_.waitFor(r));
    // Gives the write's second event time to arrive before counting.
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(recorder_.countOf(r), 2u);

    // Each step expects the folder that fileEventFolder names: a new folder names itself, a file
    // names its parent. waitFor needs only one matching event, so extra events from a step do not
    // fail it.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::string expected;
    } steps[] = {
        {"subfolder", [&] { fs::create_directory(root_ / "sub"); }, r + "/sub"},
        {"file in a folder made after start",
         [&] { tolva::test::writeFile(root_ / "sub" / "inner.txt", "x"); }, r + "/sub"},
        {"deep folder made after start", [&] { fs::create_directories(root_ / "sub" / "a" / "b"); },
         r + "/sub/a"},
        {"file in an existing folder",
         [&] { tolva::test::writeFile(root_ / "existing" / "f", "y"); }, r + "/existing"},
        {"deletion", [&] { fs::remove(root_ / "new.txt"); }, r},
    };
    for (const auto& step : steps) {
        // Clearing first keeps paths from earlier steps from satisfying this step's wait.
        recorder_.clear();
        step.act();
        EXPECT_TRUE(recorder_.waitFor(step.expected)) << step.what;
    }
    // The trailing separator given to addFolder must not produce "//" in any reported path.
    for (const auto& p : recorder_.paths())
        EXPECT_EQ(p.find("//"), std::string::npos) << p;
    // Every batch delivered during this test held exactly one event.
    for (std::size_t n : recorder_.batchSizes())
        EXPECT_EQ(n, 1u);
}

TEST_F(FileEventMonitorTest, AddFolderWhileRunningThrows) {
    monitor_->addFolder(root_.string());
    start();
    waitUntilWatching(root_);
    // addFolder throws a C string rather than an exception object, so it is caught as const char*.
    try {
        monitor_->addFolder((root_ / "existing").string());
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Monitor already running");
    }
}

TEST_F(FileEventMonitorTest, SecondRunWhileRunningThrows) {
    monitor_->addFolder(root_.string());
    start();
    waitUntilWatching(root_);
    try {
        // A second run() while the first loop is active throws std::runtime_error.
        monitor_->run();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "server already running");
    }
}

TEST_F(FileEventMonitorTest, StopEndsTheLoopPromptly) {
    monitor_->addFolder(root_.string());
    start();
    waitUntilWatching(root_);
    const auto before = std::chrono::steady_clock::now();
    // On a running, idle loop, stopAndWait must succeed within 600 ms.
    EXPECT_TRUE(monitor_->stopAndWait());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 600ms);
    ASSERT_TRUE(monitor_->finished->waitFor(5000));
    // Nothing reaches the observers once the loop has ended.
    recorder_.clear();
    tolva::test::writeFile(root_ / "late", "x");
    // 700 ms with no event for the late file shows observers are no longer called.
    EXPECT_FALSE(recorder_.waitFor(root_.string(), 700ms));
}

TEST_F(FileEventMonitorTest, ManagerStoppingEndsTheLoop) {
    monitor_->addFolder(root_.string());
    start();
    waitUntilWatching(root_);
    // Setting the manager's stopping flag alone, without stop(), ends the job.
    jm_.setStopping(true);
    EXPECT_TRUE(monitor_->finished->waitFor(5000));
}

TEST_F(FileEventMonitorTest, OverflowDiscardsTheQueueAndLaterChangesArrive) {
    monitor_->addFolder(root_.string());
    start();
    waitUntilWatching(root_);

    // Hold the loop inside an observer so that 1,500 changes pile up unread.
    const fs::path gate = root_ / "existing" / "gate";
    // The gate file's write is reported as the existing folder, which is the path the hold waits
    // for.
    recorder_.holdOn((root_ / "existing").string());
    tolva::test::writeFile(gate, "g");
    ASSERT_TRUE(recorder_.waitHeld());
    for (int i = 0; i < 1500; ++i)
        tolva::test::writeFile(root_ / ("f" + std::to_string(i)), "");
    // Polls for up to 5 s (500 × 10 ms). The assertion then shows the queue stops at 1000 even
    // though 1500 files were written.
    for (int i = 0; i < 500 && monitor_->queuedChanges() < 1000; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(monitor_->queuedChanges(), 1000u);

    // The overflow notice goes to stdout, so it is captured for the check below.
    testing::internal::CaptureStdout();
    recorder_.clear();
    // Clearing before release means only events delivered after the hold are counted.
    recorder_.release();
    // Later changes still come through once the overflow has been handled.
    fs::create_directory(root_ / "after");
    bool seen = false;
    // If the folder's creation event is lost, each write into the folder makes a new event naming
    // it; there are up to 50 tries of 100 ms.
    for (int i = 0; i < 50 && !seen; ++i) {
        seen = recorder_.waitFor((root_ / "after").string(), 100ms);
        if (!seen)
            tolva::test::writeFile(root_ / "after" / "again", std::to_string(i));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Queue overflowed.\n"), std::string::npos) << out;
    EXPECT_TRUE(seen);
    // Fewer than 1500 delivered paths shows the piled-up changes were discarded rather than all
    // delivered.
    EXPECT_LT(recorder_.paths().size(), 1500u);
}

TEST(FileEventFolder, NamesTheFolderOfAChange) {
    tolva::test::TempHome home;
    const std::string h = home.path().string();
    // Only dir is created, so gone.txt, gone/ and missing do not exist and are named by their
    // parents.
    fs::create_directories(home.path() / "dir");
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {h + "/dir", h + "/dir"},           // an existing folder names itself
        {h + "/dir/gone.txt", h + "/dir"},  // anything else names its parent
        {h + "/dir/gone/", h + "/dir"},     // trailing separators are stripped first
        {h + "/missing//", h},              //
        {"plain", "plain"},                 // no separator: unchanged
        {"/top", "/"},                      //
    };
    for (const auto& c : cases)
        EXPECT_EQ(CV::fileEventFolder(c.path), c.expected) << c.path;
}

}  // namespace
