// tolva-cli watch as a user runs it: a real process registering with the in-process service
// stand-in, events sent to its callback socket, ended by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/pipe_test_client.h"
#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

// The current environment, passed unchanged to the spawned watcher.
extern char** environ;

namespace {

using tolva::test::BraxTestPeer;
using tolva::test::PeerReply;
using tolva::test::PeerRequest;
using tolva::test::TempHome;

// Resource the watcher registers its callback channel with; requests to it are found by this path.
constexpr const char* kListener = "/brax/v1/eventstream/listener";

// One running tolva-cli watch process with stdin on /dev/null and its outputs in files in the
// temporary home.
class WatchProcess {
  public:
    explicit WatchProcess(const TempHome& home)
        : out_(home.path() / "watch.out"), err_(home.path() / "watch.err") {
        std::vector<std::string> args = {TOLVA_TEST_CLI_PROGRAM, "watch"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // On a failed spawn pid_ stays -1, which tests check through pid() and the destructor
        // skips.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Kills a watcher still running so a failed test never leaves it behind; waitExit and
    // signalAndWait set pid_ to -1 once they reap it, which skips this.
    ~WatchProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return tolva::test::readFile(out_); }
    std::string err() const { return tolva::test::readFile(err_); }

    // Waits until the output holds at least count lines.
    std::vector<std::string> waitForLines(std::size_t count) const {
        // Rereads the whole file on each pass; only newline-terminated lines count, so a
        // half-written last line is ignored until it is finished.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> lines;
        do {
            lines.clear();
            std::string text = out(), line;
            for (char c : text) {
                if (c == '\n') {
                    lines.push_back(line);
                    line.clear();
                } else {
                    line.push_back(c);
                }
            }
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        // After 10 s it returns whatever lines there are, leaving the caller's comparison to show
        // the shortfall.
        return lines;
    }

    // Waits for the exit without a signal; the exit code, -1 when not a normal exit.
    int waitExit() {
        int status = 0;
        // Blocks without limit; only a waitpid error gives -1, and pid_ is then left set.
        if (::waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Sends the signal and returns the exit code (-1 when it did not exit normally in time).
    int signalAndWait(int signalNumber) {
        ::kill(pid_, signalNumber);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            // WNOHANG lets the loop check the 10 s deadline every 20 ms; clearing pid_ after
            // reaping stops the destructor from signalling it again.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Still running at the deadline: pid_ is kept, so the destructor kills it.
        return -1;
    }

  private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
};

// The channel path the watcher registered, once it has.
std::string waitForChannel(BraxTestPeer& peer) {
    // Scans every recorded request on each pass and returns the channelPath of the first listener
    // registration, or an empty string after 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& r : peer.requests())
            if (r.resource == kListener)
                return r.content.get("channelPath").to_str();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

// Connects to the watcher's channel, sends one framed message with action type 3 and reads the
// reply, so events go out one at a time and in order.
void sendEvent(const std::string& path, const std::string& resource, const std::string& content) {
    tolva::test::PipeTestClient client(path);
    client.send(tolva::test::longFrame(tolva::test::pipeMessage(resource, 3, content)));
    client.read();
}

TEST(TolvaCliWatch, PrintsEachEventAsOneJsonLineUntilInterrupted) {
    // Each signal gets its own home, peer and watcher, so the second pass does not see the first
    // pass's requests.
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        TempHome home;
        BraxTestPeer peer;
        peer.on(kListener, [](const PeerRequest&) {
            // A nonzero eventStreamRequestId, unlike the 0 in the refused case below, lets the
            // watcher carry on.
            return PeerReply(200, R"({"eventStreamRequestId":3,"eventStreamUuid":"w-3"})");
        });
        WatchProcess watch(home);
        ASSERT_GT(watch.pid(), 0);
        const std::string channel = waitForChannel(peer);
        // The channel is the socket cva_<pid> under run/tolva in the temporary home.
        ASSERT_EQ(channel,
                  (home.path() / "run/tolva" / ("cva_" + std::to_string(watch.pid()))).string());
        // The watcher listens before it registers, so the channel answers now.
        sendEvent(channel, "/brax/v1/eventstream/brax.activity.progress",
                  R"({"task":{"taskId":1,"progress":0.5},"activity":{"stage":"download"}})");
        // Empty content still prints a body, with reason set to an empty string.
        sendEvent(channel, "/brax/v1/eventstream/sys.brax.request-shutdown", "{}");
        // An event on resource / prints no line.
        sendEvent(channel, "/", "{}");
        sendEvent(channel, "/brax/v1/eventstream/brax.activity.completed",
                  R"({"task":{"taskId":1}})");

        // Three lines from four events, since the event sent to / prints nothing.
        const auto lines = watch.waitForLines(3);
        EXPECT_EQ(
            lines,
            (std::vector<std::string>{
                R"({"topic":"brax.activity.progress","body":{"task":{"taskId":1,"progress":0.5},"activity":{"stage":"download"}}})",
                R"({"topic":"sys.brax.request-shutdown","body":{"reason":""}})",
                R"({"topic":"brax.activity.completed","body":{"task":{"taskId":1}}})"}))
            << watch.err();
        // Either signal ends the watcher with exit code 0, and stderr names the
        // eventStreamRequestId the peer returned.
        EXPECT_EQ(watch.signalAndWait(signalNumber), 0) << watch.err();
        EXPECT_NE(watch.err().find("watching events (eventStreamRequestId 3)"), std::string::npos)
            << watch.err();
    }
}

TEST(TolvaCliWatch, ARefusedRegistrationFailsWithTheRelaysText) {
    TempHome home;
    BraxTestPeer peer;
    peer.on(kListener, [](const PeerRequest&) {
        // eventStreamRequestId 0 makes the watcher treat the registration as refused and exit 1.
        return PeerReply(200, R"({"eventStreamRequestId":0,"eventStreamUuid":"x"})");
    });
    WatchProcess watch(home);
    ASSERT_GT(watch.pid(), 0);
    EXPECT_EQ(watch.waitExit(), 1);
    // The failure is printed on stdout as JSON with the error text.
    EXPECT_NE(watch.out().find(R"("error":"eventStreamListener: Could not connect to Brax")"),
              std::string::npos)
        << watch.out();
}

}  // namespace
