// cvdeploy: repairs the background service for the application manager, which starts it
// elevated with "repair=com.corvane.service". It stops the service that listens on this
// machine's service socket (found through the socket itself, so no other process is
// touched), starts the service program again and checks that it answers a handshake.
// The service program is $TOLVA_SERVICE_PROGRAM, else the stopped service's own program,
// else "brax-service" beside this program.
// Exit codes: 0 when the service answers a handshake after the restart, 1 when it does
// not, 2 for refused arguments.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "helpers/helper_arguments.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "servicelink/brax_service_client.h"
#include "servicelink/local_socket_brax_connection_policy.h"

namespace {

constexpr const char* kService = "com.corvane.service";
constexpr const char* kServiceProgram = "brax-service";
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kAnswerTimeout = std::chrono::seconds(20);

}  // namespace

int main(int argc, char** argv) {
    const auto args = tolva::helpers::readNamedArguments(argc, argv, {"repair"});
    if (!args || args->at("repair") != kService)
        return tolva::helpers::usage("cvdeploy", "repair=com.corvane.service");

    std::filesystem::path program = platform::environment("TOLVA_SERVICE_PROGRAM");
    const auto socket = CV::LocalSocketBraxConnectionPolicy::socketPath(
        CV::LocalSocketBraxConnectionPolicy::kPipeName);
    if (const auto pid = platform::socketPeerProcess(socket)) {
        if (program.empty())
            program = platform::processExecutable(*pid);
        if (!platform::stopProcess(*pid, kStopTimeout)) {
            std::fprintf(stderr, "cvdeploy: the service (pid %d) did not stop\n", *pid);
            return 1;
        }
    }
    if (program.empty())
        program = platform::KnownFolders::executableDir() / kServiceProgram;
    std::string error;
    if (platform::spawnDetached({program.string()}, &error) < 0) {
        std::fprintf(stderr, "cvdeploy: cannot start %s: %s\n", program.c_str(), error.c_str());
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + kAnswerTimeout;
    while (std::chrono::steady_clock::now() < end) {
        if (CV::BraxServiceClient::isServiceAvailable())
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "cvdeploy: the service does not answer a handshake\n");
    return 1;
}
