// A child program that talks to us over two extra pipes: its fd 3 reads what we write and its
// fd 4 writes what we read (the layout the browser's pipe-based debugging protocol expects).
// Started with posix_spawn and an argv, never a shell. The returned descriptors belong to the
// caller; the functions are thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PipedChild {
    int pid = -1;
    int toChild = -1;    // our write end; the child's fd 3
    int fromChild = -1;  // our read end; the child's fd 4
};

// Starts argv[0] (a path, or a name looked up in PATH) with fd 3/4 mapped as above and its
// standard input, output and error on /dev/null. Nothing on failure, with the reason in *error.
std::optional<PipedChild> spawnWithPipes(const std::vector<std::string>& argv,
                                         std::string* error = nullptr);

// Waits up to timeout for the child to end and reaps it. Returns its exit code (-1 when it
// did not exit normally), or nothing when it is still running.
std::optional<int> waitForChild(int pid, std::chrono::milliseconds timeout);

// Sends SIGKILL to the child and reaps it.
void killChild(int pid);

}  // namespace platform
