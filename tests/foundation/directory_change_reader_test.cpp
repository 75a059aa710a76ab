// The folder watcher and its bounded queue, on real folders of a temporary HOME.
#include "foundation/directory_change_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using CV::DirectoryChange;
using CV::DirectoryChangeReader;
using namespace std::chrono_literals;

// Collects changes until `done` holds or about five seconds passed.
template <typename Pred>
std::vector<DirectoryChange> collectUntil(DirectoryChangeReader& reader, Pred done) {
    // Each wait that reports ready drains the whole queue; any other result just re-checks the
    // predicate and the deadline.
    std::vector<DirectoryChange> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
        if (reader.wait(100ms) != DirectoryChangeReader::WaitResult::kReady)
            continue;
        while (auto c = reader.pop())
            seen.push_back(*c);
    }
    return seen;
}

// Compares whole path strings and exact action values, so expected paths must be built the same
// way the reader reports them.
bool containsPath(const std::vector<DirectoryChange>& seen, const std::string& path,
                  std::uint32_t action) {
    for (const auto& c : seen)
        if (c.path == path && c.action == action)
            return true;
    return false;
}

// A folder is being watched once a probe file written in it is reported (the watch is set
// up on the watcher thread, some time after addFolder returned).
void waitUntilWatching(DirectoryChangeReader& reader, const fs::path& folder) {
    // The probe is rewritten on each pass because writes made before the watch exists are never
    // reported.
    const fs::path probe = folder / ".probe";
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        tolva::test::writeFile(probe, "p");
        if (reader.wait(50ms) == DirectoryChangeReader::WaitResult::kReady)
            while (auto c = reader.pop())
                seen = seen || c->path == probe.string();
    }
    ASSERT_TRUE(seen);
    // Waiting for the probe's removal drains its events, so later checks see only the test's own
    // changes.
    fs::remove(probe);
    auto gone = collectUntil(
        reader, [&](const auto& s) { return containsPath(s, probe.string(), CV::kChangeRemoved); });
    ASSERT_TRUE(containsPath(gone, probe.string(), CV::kChangeRemoved));
}

// A file created, written, renamed and removed, a new folder with a file in it, and a file in a
// folder that existed before the watch. All eight path and action pairs must arrive, in any order.
TEST(DirectoryChangeReader, ReportsFilesAndFoldersWithTheirActions) {
    tolva::test::TempHome home;
    const fs::path root = home.path() / "watched";
    fs::create_directories(root / "old");
    DirectoryChangeReader reader;
    reader.addFolder(root.string() + "/");  // a trailing separator is not doubled
    waitUntilWatching(reader, root);

    tolva::test::writeFile(root / "a.txt", "hello");
    fs::rename(root / "a.txt", root / "b.txt");
    fs::remove(root / "b.txt");
    fs::create_directory(root / "sub");
    tolva::test::writeFile(root / "sub" / "inner.txt", "x");  // watched because sub is new
    tolva::test::writeFile(root / "old" / "deep.txt", "y");   // existed before the watch
    const std::string r = root.string();
    struct Expected {
        std::string path;
        std::uint32_t action;
    } expected[] = {
        {r + "/a.txt", CV::kChangeAdded},          {r + "/a.txt", CV::kChangeModified},
        {r + "/a.txt", CV::kChangeRenamedOldName}, {r + "/b.txt", CV::kChangeRenamedNewName},
        {r + "/b.txt", CV::kChangeRemoved},        {r + "/sub", CV::kChangeAdded},
        {r + "/sub/inner.txt", CV::kChangeAdded},  {r + "/old/deep.txt", CV::kChangeAdded},
    };
    auto seen = collectUntil(reader, [&](const auto& s) {
        for (const auto& e : expected)
            if (!containsPath(s, e.path, e.action))
                return false;
        return true;
    });
    for (const auto& e : expected)
        EXPECT_TRUE(containsPath(seen, e.path, e.action)) << e.path << " " << e.action;
    // No reported path may hold a doubled separator, even though the watched folder was given with
    // a trailing one.
    for (const auto& c : seen)
        EXPECT_EQ(c.path.find("//"), std::string::npos) << c.path;
}

// A folder that does not exist raises no error: the reader never becomes ready within 300 ms and
// queues nothing.
TEST(DirectoryChangeReader, MissingFolderGivesNothing) {
    tolva::test::TempHome home;
    DirectoryChangeReader reader;
    reader.addFolder((home.path() / "does-not-exist").string());
    EXPECT_EQ(reader.wait(300ms), DirectoryChangeReader::WaitResult::kTimeout);
    EXPECT_EQ(reader.queued(), 0u);
}

TEST(DirectoryChangeReader, FullQueueRaisesOverflowAndLaterChangesArrive) {
    tolva::test::TempHome home;
    const fs::path root = home.path() / "busy";
    fs::create_directories(root);
    DirectoryChangeReader reader;
    reader.addFolder(root.string());
    waitUntilWatching(reader, root);

    // The burst of 1500 new files is meant to produce more changes than kMaxQueued.
    for (int i = 0; i < 1500; ++i)
        tolva::test::writeFile(root / ("f" + std::to_string(i)), "");
    // Wait until the watcher has worked through the kernel's backlog.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls until the queue fills or five seconds pass; the next check shows it holds exactly
    // kMaxQueued and no more.
    while (reader.queued() < DirectoryChangeReader::kMaxQueued &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(reader.queued(), DirectoryChangeReader::kMaxQueued);
    EXPECT_EQ(reader.wait(0ms), DirectoryChangeReader::WaitResult::kReady);
    // The first call reports the overflow and empties the queue; the second returns false, so the
    // overflow is reported only once.
    EXPECT_TRUE(reader.discardIfOverflowed());
    EXPECT_FALSE(reader.discardIfOverflowed());
    EXPECT_EQ(reader.queued(), 0u);

    // The watcher can still be catching up on the burst; the new file must come through.
    tolva::test::writeFile(root / "after", "1");
    auto seen = collectUntil(reader, [&](const auto& s) {
        // Discarding on each check stops a refill from the rest of the burst from hiding the later
        // file.
        reader.discardIfOverflowed();
        return containsPath(s, (root / "after").string(), CV::kChangeAdded);
    });
    EXPECT_TRUE(containsPath(seen, (root / "after").string(), CV::kChangeAdded));
}

// wake makes a pending wait return kTimeout early, about 50 ms into a 5 s wait, checked against a
// 2 s bound.
TEST(DirectoryChangeReader, WakeEndsAWaitWithoutAChange) {
    DirectoryChangeReader reader;
    const auto start = std::chrono::steady_clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        reader.wake();
    });
    EXPECT_EQ(reader.wait(5s), DirectoryChangeReader::WaitResult::kTimeout);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
