// cvdeploy: repairs the background service for the application manager, which starts it
// elevated with "repair=com.corvane.service". It stops the service that listens on this
// machine's service socket (found through the socket itself, so no other process is
// touched), starts the service program again and checks that it answers a handshake.
//
// It runs as root, so it starts only the service program installed beside itself
// ("brax-service" in its own folder), never a program named by the environment or by
// whoever listens on the socket: a local user can listen on the socket's place. When the
// listening process is not that program, it refuses and stops and starts nothing. A service
// whose program was replaced while it ran (an upgrade) still counts as that program.
// Exit codes: 0 when the service answers a handshake after the restart, 1 when it does
// not or the listener is refused, 2 for refused arguments.

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "helpers/helper_arguments.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "servicelink/brax_service_client.h"
#include "servicelink/local_socket_brax_connection_policy.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kService = "com.corvane.service";
constexpr const char* kServiceProgram = "brax-service";
// What the kernel appends to a process's program path once the file was replaced or removed.
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kAnswerTimeout = std::chrono::seconds(20);

// Whether the running program file of a process is the service program.
bool runsProgram(int pid, const fs::path& program) {
    std::string exe = platform::processExecutable(pid).string();
    if (exe.empty())
        return false;
    if (exe.size() > kDeletedSuffix.size() &&
        exe.compare(exe.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0)
        exe.resize(exe.size() - kDeletedSuffix.size());
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(exe, ec);
    return !ec && resolved == program;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = tolva::helpers::readNamedArguments(argc, argv, {"repair"});
    if (!args || args->at("repair") != kService)
        return tolva::helpers::usage("cvdeploy", "repair=com.corvane.service");

    // The installed program, its links resolved (a build tree links it beside us).
    std::error_code ec;
    const fs::path program =
        fs::canonical(platform::KnownFolders::executableDir() / kServiceProgram, ec);
    if (ec) {
        std::fprintf(stderr, "cvdeploy: no service program beside cvdeploy: %s\n",
                     ec.message().c_str());
        return 1;
    }

    const auto socket = CV::LocalSocketBraxConnectionPolicy::socketPath(
        CV::LocalSocketBraxConnectionPolicy::kPipeName);
    if (const auto pid = platform::socketPeerProcess(socket)) {
        if (!runsProgram(*pid, program)) {
            std::fprintf(stderr,
                         "cvdeploy: refused: the process listening on %s (pid %d, program %s) "
                         "is not the service %s; nothing was stopped or started\n",
                         socket.c_str(), *pid, platform::processExecutable(*pid).c_str(),
                         program.c_str());
            return 1;
        }
        if (!platform::stopProcess(*pid, kStopTimeout)) {
            std::fprintf(stderr, "cvdeploy: the service (pid %d) did not stop\n", *pid);
            return 1;
        }
    }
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
