#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/current_process.h"
#include "platform/elevation.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// The reason a program cannot be started, checked before pkexec hides it: 0 when it looks
// startable (an ELF image or a script with "#!").
int checkProgram(const std::string& path) {
    struct stat st {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0)
        return ENOENT;
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return EACCES;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return EACCES;
    std::array<unsigned char, 4> magic{};
    const std::size_t n = std::fread(magic.data(), 1, magic.size(), f);
    std::fclose(f);
    const bool elf =
        n == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
    const bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
    return elf || script ? 0 : ENOEXEC;
}

}  // namespace

ElevatedLaunch runElevated(const std::vector<std::string>& argv) {
    ElevatedLaunch launch;
    if (argv.empty()) {
        launch.error = ENOENT;
        return launch;
    }
    if (const int reason = checkProgram(argv.front())) {
        launch.error = reason;
        return launch;
    }
    std::vector<std::string> command;
    if (!isPrivileged()) {
        if (!programExists("pkexec")) {
            launch.error = EPERM;
            return launch;
        }
        command.emplace_back("pkexec");
    }
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char*> raw;
    raw.reserve(command.size() + 1);
    for (auto& a : command)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int rc = command.front().find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ)
                       : ::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
    if (rc != 0) {
        launch.error = rc;
        return launch;
    }
    launch.pid = pid;
    return launch;
}

std::optional<int> waitForExit(int pid) {
    if (pid <= 0)
        return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid || !WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace platform
