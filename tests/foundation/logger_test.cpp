/*
 * Exercises CV::Logger and chooseRunLogFile against files in a temporary home. The logger hands
 * out one LoggingComponent per name and writes lines made of a time stamp, a level tag, the name
 * and the message. Lines go to the path given by setDefaultPath, fall back to stdout when that
 * path cannot be used, and roll over once the file exceeds 9 MiB. chooseRunLogFile names the next
 * numbered file for a prefix and deletes the oldest prefixed files so that ten remain.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using tolva::test::readFile;
using tolva::test::TempHome;
using tolva::test::writeFile;

namespace {

const std::string kPrefix = "App Manager app ";

// Returns the sorted names, so the checks do not depend on the order the directory is listed in.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Backdates the write time because retention ranks files by it, not by name.
void touchAt(const fs::path& p, int secondsAgo) {
    writeFile(p, "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

}  // namespace

// Removing a component by pointer succeeds once. Afterwards neither its name nor a null pointer
// finds anything to remove, and a new component under the same name appends to the same file.
TEST(Logger, SameNameGivesSameComponentAndRemovalGivesFreshOneOnSameFile) {
    TempHome home;
    CV::Logger logger;
    fs::path file = home.path() / "logs" / "run.log";
    logger.setDefaultPath(file.string());

    CV::LoggingComponent* a = logger.getComponent("Job");
    EXPECT_EQ(a, logger.getComponent("Job"));
    a->info("first");
    EXPECT_TRUE(logger.removeComponent(a));
    EXPECT_FALSE(logger.removeComponent("Job"));
    EXPECT_FALSE(logger.removeComponent(static_cast<CV::LoggingComponent*>(nullptr)));

    CV::LoggingComponent* b = logger.getComponent("Job");
    b->info("second");
    std::string text = readFile(file);
    EXPECT_NE(text.find("Job: first\n"), std::string::npos);
    EXPECT_NE(text.find("Job: second\n"), std::string::npos);
}

// The stamp is six two-digit fields, 17 characters, followed by a space, so the tag starts at
// offset 18 and is 5 characters long. At the default level all five levels are written, each line
// ending in a bare line feed.
TEST(Logger, LineLayoutHasTimeStampTagNameAndSingleLineFeed) {
    TempHome home;
    CV::Logger logger;
    fs::path file = home.path() / "l" / "a.log";
    logger.setDefaultPath(file.string());
    auto* c = logger.getComponent("Pipe");
    c->debug("d");
    c->info("i");
    c->warning("w");
    c->error("e");
    c->critical("c");
    std::ifstream in(file);
    std::regex line(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d \[(DBG|INF|WRN|ERR|CRT)\] Pipe: [diwec])");
    std::string l;
    std::vector<std::string> tags;
    while (std::getline(in, l)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        EXPECT_EQ(l.find('\r'), std::string::npos);
        tags.push_back(l.substr(18, 5));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"[DBG]", "[INF]", "[WRN]", "[ERR]", "[CRT]"}));
}

// A new component has level 0, so nothing is dropped. After setLevel(kLogWarning) the info line is
// dropped, while LogLine streams its parts into one error line.
TEST(Logger, ThresholdDropsLowerLevelsAndStreamSyntaxWrites) {
    TempHome home;
    CV::Logger logger;
    fs::path file = home.path() / "t.log";
    logger.setDefaultPath(file.string());
    auto* c = logger.getComponent("X");
    EXPECT_EQ(c->getLevel(), 0u);
    c->setLevel(CV::kLogWarning);
    c->info("dropped");
    CV::LogLine(c, CV::kLogError) << "kept " << 42;
    std::string text = readFile(file);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("[ERR] X: kept 42"), std::string::npos);
}

// Components created before setDefaultPath follow it to the file. A name routed to stdout stays on
// the console even after a file path is set.
TEST(Logger, EarlyComponentsMoveToFileButExplicitConsoleRoutesStay) {
    TempHome home;
    CV::Logger logger;
    auto* early = logger.getComponent("early");
    logger.routeToStdout("UI");
    fs::path file = home.path() / "f.log";
    testing::internal::CaptureStdout();
    logger.setDefaultPath(file.string());
    early->info("to file");
    logger.getComponent("UI")->info("to console");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(readFile(file).find("early: to file"), std::string::npos);
    EXPECT_NE(out.find("UI: to console"), std::string::npos);
    EXPECT_EQ(readFile(file).find("to console"), std::string::npos);
}

// A regular file sits where the log folder should be, so the path cannot be used and the line goes
// to stdout.
TEST(Logger, UnusableFolderFallsBackToStdout) {
    TempHome home;
    writeFile(home.path() / "blocker", "file, not a folder");
    CV::Logger logger;
    logger.setDefaultPath((home.path() / "blocker" / "x.log").string());
    testing::internal::CaptureStdout();
    logger.getComponent("C")->info("hello");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("C: hello"), std::string::npos);
}

// The limit is 9 * 1024 * 1024 = 9437184 bytes. A file of exactly that size still takes the new
// line. At one byte more, the file is renamed to the _1 name with its size intact and a fresh
// small file takes the line.
TEST(Logger, RollOverHappensOnlyAboveNineMebibytes) {
    TempHome home;
    const uintmax_t limit = 9437184;
    for (uintmax_t size : {limit, limit + 1}) {
        fs::path dir = home.path() / ("r" + std::to_string(size));
        fs::create_directories(dir);
        fs::path file = dir / "App Manager app 003.log";
        // The comma expression creates the empty file first and then hands its path to
        // resize_file.
        fs::resize_file((writeFile(file, ""), file), size);
        CV::Logger logger;
        logger.setDefaultPath(file.string());
        logger.getComponent("R")->info("new line");
        if (size == limit) {
            EXPECT_GT(fs::file_size(file), limit);
            EXPECT_FALSE(fs::exists(dir / "App Manager app 003_1.log"));
        } else {
            EXPECT_EQ(fs::file_size(dir / "App Manager app 003_1.log"), limit + 1);
            EXPECT_LT(fs::file_size(file), 100u);
        }
    }
}

// Four threads each write 200 lines of 100 equal letters. All 800 lines must match whole, so no
// line may be split by another thread's write.
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
    TempHome home;
    CV::Logger logger;
    fs::path file = home.path() / "mt.log";
    logger.setDefaultPath(file.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger, t] {
            auto* c = logger.getComponent(("T" + std::to_string(t)).c_str());
            for (int i = 0; i < 200; ++i)
                c->info(std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads)
        th.join();
    std::ifstream in(file);
    std::string l;
    int lines = 0;
    // The first 18 characters are the time stamp and its trailing space.
    std::regex whole(R"(.{18}\[INF\] T(\d): (a{100}|b{100}|c{100}|d{100}))");
    while (std::getline(in, l)) {
        ++lines;
        ASSERT_TRUE(std::regex_match(l, whole)) << l;
    }
    EXPECT_EQ(lines, 800);
}

// Numbers are three digits wide and start at 000 in a folder that does not exist yet.
// chooseRunLogFile only names the file, and writing it is what makes the next choice 001.
TEST(RunLogFile, NumbersRiseFromZero) {
    TempHome home;
    fs::path dir = home.path() / "Logs";
    fs::path first = CV::chooseRunLogFile(dir, kPrefix, "log");
    EXPECT_EQ(first.filename(), "App Manager app 000.log");
    writeFile(first, "x");
    EXPECT_EQ(CV::chooseRunLogFile(dir, kPrefix, "log").filename(), "App Manager app 001.log");
}

// The name with x is skipped for numbering, so the first choice is still 000. The +7 name is read
// as 7, giving 008, and -5 does not raise the number past that.
TEST(RunLogFile, UnparsableNamesCountTowardRetentionButNotNumbering) {
    TempHome home;
    fs::path dir = home.path() / "Logs";
    touchAt(dir / "App Manager app x.log", 100);
    EXPECT_EQ(CV::chooseRunLogFile(dir, kPrefix, "log").filename(), "App Manager app 000.log");
    touchAt(dir / "App Manager app -5.log", 90);
    touchAt(dir / "App Manager app +7.log", 80);
    EXPECT_EQ(CV::chooseRunLogFile(dir, kPrefix, "log").filename(), "App Manager app 008.log");
}

// Twelve files carry the prefix. The two with the oldest write times, notes.txt and 000, are
// deleted whatever their names, and the recent 004_1.log stays. The file without the prefix is
// untouched, and the next number is 010.
TEST(RunLogFile, KeepsTenNewestAndDeletesOldestByWriteTime) {
    TempHome home;
    fs::path dir = home.path() / "Logs";
    // Ten numbered files plus two more with the prefix; the two oldest by time go, whatever
    // their names.
    for (int i = 0; i < 10; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "App Manager app %03d.log", i);
        touchAt(dir / name, 1000 - i * 10);  // 000 oldest
    }
    touchAt(dir / "App Manager app notes.txt", 5000);
    touchAt(dir / "App Manager app 004_1.log", 2);
    touchAt(dir / "unrelated.log", 9999);
    fs::path next = CV::chooseRunLogFile(dir, kPrefix, "log");
    EXPECT_EQ(next.filename(), "App Manager app 010.log");
    auto names = namesIn(dir);
    EXPECT_EQ(std::count(names.begin(), names.end(), "App Manager app notes.txt"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "App Manager app 000.log"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "App Manager app 004_1.log"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "unrelated.log"), 1);
    EXPECT_EQ(names.size(), 11u);
}

// Past 999 the width grows rather than wrapping, so 1000 leads to 1001.
TEST(RunLogFile, NumberingKeepsRisingPastThreeDigits) {
    TempHome home;
    fs::path dir = home.path() / "Logs";
    for (int i = 995; i <= 1000; ++i)
        touchAt(dir / (kPrefix + std::to_string(i) + ".log"), 10);
    EXPECT_EQ(CV::chooseRunLogFile(dir, kPrefix, "log").filename(), "App Manager app 1001.log");
}
