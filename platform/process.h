// Starting child programs without a shell: argv goes to posix_spawn as it is, so no text
// from outside can change what runs. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
    int exitCode = -1;   // exit status, or -1 when the child did not exit normally
    std::string output;  // standard output of the child
};

// Runs argv[0] (looked up in PATH when it has no '/') and waits for it, collecting its
// standard output. Returns nothing when it could not be started or did not end in time
// (it is then killed).
std::optional<ProcessResult> runAndCapture(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts argv[0] and does not wait for it; its exit is reaped in the background. Returns the
// process id, or -1 when it could not be started (errno-style reason in *error). The child
// starts in workingDir when one is given, else in this process' working folder.
int spawnDetached(const std::vector<std::string>& argv, std::string* error = nullptr,
                  const std::string& workingDir = {});

// Whether a program of that name is found in PATH (or exists, for a path with '/').
bool programExists(const std::string& name);

}  // namespace platform
