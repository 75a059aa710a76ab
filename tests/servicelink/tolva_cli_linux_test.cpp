// tolva-cli as a user runs it: a real process against the in-process service stand-in.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

// The current environment, handed to each spawned child.
extern char** environ;

namespace {

using tolva::test::BraxTestPeer;
using tolva::test::PeerReply;
using tolva::test::PeerRequest;
using tolva::test::TempHome;

// Exit code of a finished run, -1 if the spawn failed or the child did not exit normally, plus its
// captured stdout and stderr.
struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the CLI to completion with input as its stdin and both outputs captured in files under
// home.
CliRun runCli(const TempHome& home, std::vector<std::string> args, const std::string& input = "") {
    const auto in = home.path() / "cli.in", out = home.path() / "cli.out",
               err = home.path() / "cli.err";
    tolva::test::writeFile(in, input);
    // posix_spawn does not search PATH, so argv[0] must be the program's path.
    args.insert(args.begin(), TOLVA_TEST_CLI_PROGRAM);
    std::vector<char*> argv;
    // The char pointers point into the strings of args, which stay alive until the spawn has run.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applied in the child before the program starts: stdin from cli.in, stdout and stderr to
    // files truncated on each run.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    CliRun run;
    // Passing environ lets variables the fixture sets through home_.setEnv reach the child.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal counts as -1, the same as a failed spawn.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = tolva::test::readFile(out);
    run.err = tolva::test::readFile(err);
    return run;
}

// A parse error is recorded as a test failure, but the value is still returned so the caller's
// checks carry on.
picojson::value parsed(const std::string& text) {
    picojson::value v;
    const std::string error = picojson::parse(v, text);
    EXPECT_EQ(error, "") << text;
    return v;
}

class TolvaCli : public ::testing::Test {
  protected:
    // Each test gets a fresh peer, and TOLVA_SERVICE_PUBLIC_KEY points the CLI at that peer's
    // public key so the peer's session signatures verify.
    void SetUp() override {
        peer_ = std::make_unique<BraxTestPeer>();
        peer_->writePublicKey(home_.path() / "peer.pem");
        home_.setEnv("TOLVA_SERVICE_PUBLIC_KEY", (home_.path() / "peer.pem").string());
    }
    TempHome home_;
    std::unique_ptr<BraxTestPeer> peer_;
};

TEST_F(TolvaCli, HandshakeShowsTheResultWithSecretsHidden) {
    peer_->setHandshakeReply(
        R"({"brax.api.version":"1.6","brax.session":"s3cret","webConfig":{"serviceVariation":"qa",)"
        R"("authToken":"auth-s3cret","endpointUrl":"https://e","tl":{"urlIdP":"https://idp",)"
        R"("urlStore":"","urlProfile":"","o2ClientId":"cid","o2ClientSec":"sec-s3cret"}}})");
    // Non-secret fields pass through; the session, authToken and o2ClientSec all contain s3cret,
    // so its absence from stdout shows each was hidden.
    const auto run = runCli(home_, {"handshake"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto v = parsed(run.out);
    EXPECT_EQ(v.get("brax.api.version").to_str(), "1.6");
    EXPECT_EQ(v.get("webConfig").get("serviceVariation").to_str(), "qa");
    EXPECT_EQ(v.get("webConfig").get("tl").get("urlIdP").to_str(), "https://idp");
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos);

    // The default reply has no webConfig, and the output then leaves that key out.
    peer_->setHandshakeReply(BraxTestPeer::defaultHandshakeReply());
    const auto plain = runCli(home_, {"handshake"});
    ASSERT_EQ(plain.exitCode, 0);
    EXPECT_FALSE(parsed(plain.out).contains("webConfig"));
}

TEST_F(TolvaCli, ProductsJsonInstallNoWaitAndCancelPrintJson) {
    peer_->on("/brax/v1/products/list", [](const PeerRequest&) {
        return PeerReply{200,
                         R"({"products":[{"identifier":"a","version":"1"},{"identifier":"b"}]})"};
    });
    // Tells install from update by deployment_type, answering 7 or 8, so each printed id shows
    // which request the CLI sent.
    peer_->on("/brax/v1/products/deploy", [](const PeerRequest& r) {
        return PeerReply{200, r.content.get("deployment_type").to_str() == "update"
                                  ? R"({"taskRecord":{"taskId":8}})"
                                  : R"({"taskRecord":{"taskId":7}})"};
    });
    peer_->on("/brax/v1/products/cancel", [](const PeerRequest& r) {
        // Echoes the taskIds it received, so the printed list is exactly what cancel sent.
        return PeerReply{200, R"({"cancelled":)" + r.content.get("taskIds").serialize() + "}"};
    });
    auto run = runCli(home_, {"products", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Only a appears; b, which has no version, is left out of the --json list.
    EXPECT_EQ(run.out, R"({"products":[{"identifier":"a","version":"1"}]})"
                       "\n");
    // With --no-wait the output is only the taskId from the reply's taskRecord.
    run = runCli(home_, {"install", "com.tl.alpha", ">=2", "--no-wait"});
    EXPECT_EQ(run.out, "{\"taskId\":7}\n");
    run = runCli(home_, {"update", "com.tl.alpha", "--keep-existing", "--no-wait"});
    EXPECT_EQ(run.out, "{\"taskId\":8}\n");
    run = runCli(home_, {"cancel", "7", "8"});
    EXPECT_EQ(run.out, "{\"cancelled\":[7,8]}\n");
    // The last request the peer recorded is the cancel, carrying both ids as a JSON array.
    const auto reqs = peer_->requests();
    EXPECT_EQ(reqs.back().content.get("taskIds").serialize(), "[7,8]");
}

TEST_F(TolvaCli, LoginWithTokenReadsStdinAndSendsEncrypted) {
    // Standard input holds the access token, then the refresh token, one per line.
    const auto run = runCli(home_, {"login", "--with-token"}, "acc-token\nref-token\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The reply carries the refresh token here; tolva-cli never prints one.
    EXPECT_FALSE(parsed(run.out).contains("useracct_refreshtoken")) << run.out;
    EXPECT_EQ(run.out.find("ref-token"), std::string::npos) << run.out;
    const auto login = peer_->requests().back();
    // The login frame is marked encrypted, yet the peer still recovers access_token from its
    // content.
    EXPECT_EQ(login.frame.payloadKind, CV::kPayloadKindEncrypted);
    EXPECT_EQ(login.content.get("access_token").to_str(), "acc-token");

    // With only one line on stdin the second token is missing and the CLI exits 1.
    const auto missing = runCli(home_, {"login", "--with-token"}, "only-one\n");
    EXPECT_EQ(missing.exitCode, 1);
}

TEST_F(TolvaCli, ServiceFailuresExitNonZeroWithTextAndResult) {
    peer_->on("/brax/v1/products/list", [](const PeerRequest&) {
        // A 503 reply with a plain-text body.
        return PeerReply{503, "maintenance"};
    });
    const auto run = runCli(home_, {"products"});
    EXPECT_EQ(run.exitCode, 1);
    const auto v = parsed(run.out);
    // Stdout carries a JSON result and an error text holding the status and body, and stderr
    // repeats the result.
    EXPECT_EQ(v.get("result").get<double>(), 113);
    EXPECT_EQ(v.get("error").to_str(), "[12]: (503) maintenance");
    EXPECT_NE(run.err.find("(result 113)"), std::string::npos);

    // A bad session signature stops the login before any token leaves.
    peer_->signWithForeignKey(true);
    // The peer now signs with a key other than the one the CLI trusts, so the session check fails
    // and the CLI prints that error.
    const auto login = runCli(home_, {"login", "--with-token"}, "a\nr\n");
    EXPECT_EQ(login.exitCode, 1);
    EXPECT_EQ(parsed(login.out).get("error").to_str(), "BraxAuthSession rx error");
}

// No peer runs here, so opening the connection times out.
TEST(TolvaCliNoService, FailsAfterAboutTwoSeconds) {
    TempHome home;
    const auto start = std::chrono::steady_clock::now();
    const auto run = runCli(home, {"products"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitCode, 1);
    const auto v = parsed(run.out);
    EXPECT_EQ(v.get("result").get<double>(), -1);
    EXPECT_NE(v.get("error").to_str().find("Timed out waiting for the IPC pipe file handle."),
              std::string::npos);
    // Between 1.9 and 5 s: open gives up after about two seconds, with room left for process
    // start-up.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
}

}  // namespace
