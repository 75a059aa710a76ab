// tolva-cli as people and scripts run it: the real program against the real brax-service
// (its demo catalogue) in a temporary HOME, checked by exit code and by what it prints.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tolva::test::ChildProcess;

// Upper limit for one CLI run and for waiting on a child's output; the tests that download wait
// several seconds by design.
constexpr auto kLong = 90s;

// Exit code and the whole standard output and error of one finished run.
struct CliRun {
    int code;
    std::string out, err;
};

// The program path comes from the build as TOLVA_TEST_CLI_PROGRAM and is put first as argv[0]. The
// static counter gives each child a distinct name (cli0, cli1, and so on) across all tests in this
// process.
CliRun runCli(std::vector<std::string> args) {
    static int n = 0;
    args.insert(args.begin(), TOLVA_TEST_CLI_PROGRAM);
    ChildProcess cli(std::move(args), "cli" + std::to_string(n++));
    const int code = cli.wait(kLong);
    return {code, cli.out(), cli.err()};
}

// Joins the arguments with single spaces, without quoting; used only in failure messages.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// One invocation: its exit code and fragments that its standard output and error must hold
// (and one that standard output must not).
struct Case {
    // Defaulted parameters let a case give just the arguments and exit code; an empty notOut means
    // no fragment is forbidden.
    Case(std::vector<std::string> a, int c, std::vector<std::string> o = {},
         std::vector<std::string> e = {}, std::string n = "")
        : args(std::move(a)), code(c), out(std::move(o)), err(std::move(e)), notOut(std::move(n)) {}
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::string notOut;
};

// Fragments are matched as substrings anywhere in the stream, not as whole lines. Every message
// carries the command and both streams in full, so a failure shows the run.
void check(const Case& c) {
    const CliRun run = runCli(c.args);
    const std::string where = joined(c.args) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
    EXPECT_EQ(run.code, c.code) << where;
    for (const auto& f : c.out) {
        EXPECT_NE(run.out.find(f), std::string::npos) << "'" << f << "' missing: " << where;
    }
    for (const auto& f : c.err) {
        EXPECT_NE(run.err.find(f), std::string::npos) << "'" << f << "' missing: " << where;
    }
    if (!c.notOut.empty()) {
        EXPECT_EQ(run.out.find(c.notOut), std::string::npos) << where;
    }
}

// std::getline drops each newline and yields no empty element for a trailing one: "a\nb\n" gives
// two rows.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Products are expected at TOLVA_PRODUCTS_DIR/<identifier>/<version>.
fs::path productFolder(const std::string& id, const std::string& version) {
    return fs::path(std::getenv("TOLVA_PRODUCTS_DIR")) / id / version;
}

TEST(TolvaCli, InstallUpdateAndProductsEndWithTheTasksOutcome) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
    // The variables are set before the service starts so that the service started here runs with
    // them.
    tolva::test::ServiceProcess service;

    // In order: each case sees what the ones before it left installed.
    const std::vector<Case> cases = {
        {{"products"},
         0,
         {"NAME", "IDENTIFIER", "INSTALLED", "LATEST", "STATE", "com.tolva.demo-notebook",
          "not installed"},
         {},
         "{"},
        {{"products", "--json"}, 0, {"{\"products\":[", "\"install_state\":\"not_installed\""}},
        {{"install", "com.tolva.demo-nothing"}, 2, {}, {"unknown product"}},
        {{"install", "com.tolva.demo-notebook"},
         0,
         {"installed com.tolva.demo-notebook 2.1.0.0", "100%"},
         {"task "},
         "\r"},
        {{"install", "com.tolva.demo-notebook"}, 2, {}, {"already installed"}},
        {{"install", "com.tolva.demo-notebook", "9.0"},
         2,
         {},
         {"no release matches the version criteria"}},
        {{"install", "com.tolva.demo-damaged"}, 1, {}, {"failed: checksumMismatch"}, "installed"},
        {{"install", "com.tolva.demo-sketchpad"},
         0,
         {"installed com.tolva.demo-sketchpad 1.2.0.0"}},
        {{"install", "com.tolva.demo-sketchpad", "1.0.0.0"},
         2,
         {},
         {"1.0.0.0 is older than the installed 1.2.0.0", "--allow-downgrade"}},
        {{"update", "com.tolva.demo-sketchpad", "<1.2"}, 2, {}, {"--allow-downgrade"}},
        {{"update", "com.tolva.demo-sketchpad", "1.0.0.0", "--allow-downgrade"},
         0,
         {"updated com.tolva.demo-sketchpad 1.0.0.0"}},
        {{"products"}, 0, {"1.0.0.0", "1.2.0.0", "update available"}},
        {{"update", "com.tolva.demo-sketchpad"}, 0, {"updated com.tolva.demo-sketchpad 1.2.0.0"}},
        {{"install", "com.tolva.demo-viewer", "--no-wait"},
         0,
         {"\"taskId\":", "\"version\":\"1.0.0.0\""}},
        {{"install", "--no-wait"}, 106, {}, {"id is required"}},
    };
    // Each case runs one CLI process to its end before the next starts.
    for (const auto& c : cases)
        check(c);

    EXPECT_TRUE(fs::exists(productFolder("com.tolva.demo-notebook", "2.1.0.0")));
    EXPECT_TRUE(fs::exists(productFolder("com.tolva.demo-sketchpad", "1.2.0.0")));
    EXPECT_FALSE(fs::exists(productFolder("com.tolva.demo-sketchpad", "1.0.0.0")));
    EXPECT_FALSE(fs::exists(productFolder("com.tolva.demo-damaged", "1.0.0.0")));
}

TEST(TolvaCli, ProductsIsATableWhoseColumnsLineUp) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
    tolva::test::ServiceProcess service;
    // One installed product that is older than the latest makes the sketchpad row show all columns
    // filled.
    ASSERT_EQ(runCli({"install", "com.tolva.demo-sketchpad", "1.0.0.0"}).code, 0);

    const CliRun run = runCli({"products"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto rows = lines(run.out);
    ASSERT_GE(rows.size(), 5u) << run.out;  // the heading and the four demo products
    // Column starts are taken from the heading, and every row must place its values at those same
    // offsets.
    const std::size_t idColumn = rows[0].find("IDENTIFIER");
    const std::size_t installedColumn = rows[0].find("INSTALLED");
    const std::size_t latestColumn = rows[0].find("LATEST");
    const std::size_t stateColumn = rows[0].find("STATE");
    ASSERT_NE(idColumn, std::string::npos);
    ASSERT_NE(stateColumn, std::string::npos);
    ASSERT_LT(installedColumn, latestColumn);
    bool sawSketchpad = false;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].find("com.tolva.demo-"), idColumn) << run.out;
        // Every row must fit in 80 characters.
        EXPECT_LE(rows[i].size(), 80u) << rows[i];
        if (rows[i].find("com.tolva.demo-sketchpad") != std::string::npos) {
            sawSketchpad = true;
            EXPECT_EQ(rows[i].substr(installedColumn, 7), "1.0.0.0") << run.out;
            EXPECT_EQ(rows[i].substr(latestColumn, 7), "1.2.0.0") << run.out;
            // substr from the state column to the end checks that the state is the last column,
            // with nothing after it.
            EXPECT_EQ(rows[i].substr(stateColumn), "update available") << run.out;
        }
    }
    EXPECT_TRUE(sawSketchpad) << run.out;
}

TEST(TolvaCli, ABusyProductIsRefusedAndAFollowedInstallShowsEachStage) {
    tolva::test::TempHome home;
    // Slow enough for the second request to come while the first task downloads.
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "400000");  // 2 MB: about 5 s
    tolva::test::ServiceProcess service;

    // Started without waiting, so the test can act while this install runs.
    ChildProcess first({TOLVA_TEST_CLI_PROGRAM, "install", "com.tolva.demo-notebook"}, "first");
    // Waiting for "started" on standard error makes sure the task exists before the next requests
    // reach the service.
    ASSERT_TRUE(first.waitForErr("started", kLong)) << first.err();
    // Install and update of the same product are both refused while the first task runs.
    check({{"install", "com.tolva.demo-notebook"}, 2, {}, {"busy with another task"}});
    check({{"update", "com.tolva.demo-notebook"}, 2, {}, {"busy with another task"}});

    ASSERT_EQ(first.wait(kLong), 0) << first.err();
    const std::string out = first.out();
    // The followed install prints a line for each stage, download and install, as it moves through
    // them.
    for (const char* stage : {"download ", "install "})
        EXPECT_NE(out.find(stage), std::string::npos) << stage << " missing:\n" << out;
    EXPECT_NE(out.find("installed com.tolva.demo-notebook 2.1.0.0"), std::string::npos) << out;
}

// Runs tolva-cli with its standard output on a pseudo-terminal; what it wrote there, and its
// exit code.
CliRun runOnTerminal(std::vector<std::string> args) {
    // The child's standard output goes to the terminal's slave side; its standard input and error
    // stay those of the test.
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {-1, "", "openpty failed"};
    args.insert(args.begin(), TOLVA_TEST_CLI_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    // The child closes its copy of the master side, so it holds only the slave side.
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    if (rc != 0) {
        ::close(master);
        return {-1, "", "cannot start tolva-cli"};
    }
    std::string out;
    const auto end = std::chrono::steady_clock::now() + kLong;
    // Reads until the child's side closes or kLong runs out, whichever comes first.
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        // The 100 ms poll timeout lets the loop recheck the deadline; a timeout or a poll error
        // just loops again.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof(buf));
        if (n <= 0)
            break;  // the program ended: the terminal's other side is closed
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 when the child did not end by a normal exit, for example when a signal ended it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, ""};
}

TEST(TolvaCli, OnATerminalInstallDrawsAProgressBar) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "1000000");  // 2 MB: about 2 s
    tolva::test::ServiceProcess service;
    const CliRun run = runOnTerminal({"install", "com.tolva.demo-notebook"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // Redrawn in place: several bars, each starting over at the start of the line.
    std::size_t bars = 0;
    // Counts every "\r[" from one past the previous match, so each redraw of the bar is counted
    // once.
    for (auto at = run.out.find("\r["); at != std::string::npos; at = run.out.find("\r[", at + 1))
        ++bars;
    EXPECT_GE(bars, 2u) << run.out;
    EXPECT_NE(run.out.find("[##"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("] 100%"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("installed com.tolva.demo-notebook 2.1.0.0"), std::string::npos)
        << run.out;
}

TEST(TolvaCli, ServiceStatusAndStop) {
    tolva::test::TempHome home;
    tolva::test::ServiceProcess service;
    // The status and stop output must name the pid of the service this test started.
    const std::string pid = "pid " + std::to_string(service.pid());
    // In order: after stop, status exits 3 with "not running", and a second stop still exits 0.
    const std::vector<Case> cases = {
        {{"service", "status"}, 0, {"running: " + pid, "brax-service", "xbx_link"}},
        {{"service", "stop"}, 0, {"stopped (" + pid + ")"}},
        {{"service", "status"}, 3, {"not running"}},
        {{"service", "stop"}, 0, {"not running"}},
        {{"service"}, 106, {}, {"A subcommand is required"}},
        {{"frobnicate"}, 109, {}, {"unknown command 'frobnicate'"}},
        {{"-v", "instal", "x"}, 109, {}, {"unknown command 'instal'"}},
    };
    for (const auto& c : cases)
        check(c);
    // stop() here gets 0 because the process had already ended after the CLI's stop.
    EXPECT_EQ(service.stop(), 0);  // it had ended by itself, after SIGTERM
}

// No ServiceProcess is started, so nothing answers; both the waiting and the --no-wait forms exit
// 1.
TEST(TolvaCli, InstallReportsAServiceThatIsNotThere) {
    tolva::test::TempHome home;
    check({{"install", "com.tolva.demo-notebook"}, 1, {}, {"the service does not answer"}});
    check({{"install", "com.tolva.demo-notebook", "--no-wait"},
           1,
           {},
           {"the service does not answer"}});
}

}  // namespace
