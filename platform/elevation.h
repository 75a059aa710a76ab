// Starting a program with administrator rights: through pkexec when this process is not
// root, the program itself when it is. Arguments travel as argv, never through a shell, so
// text from outside cannot change what runs. Before anything is started the program is
// checked, so that a missing, non-executable or malformed program is reported as such even
// when the elevation tool would start it. Stateless; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ElevatedLaunch {
    int pid = -1;   // the started process (the elevation tool when one is used); -1 on failure
    int error = 0;  // errno-style reason when pid is -1: ENOENT, EACCES, ENOEXEC, ...
};

// Starts argv[0] (an absolute path) elevated with the rest of argv as its arguments.
ElevatedLaunch runElevated(const std::vector<std::string>& argv);

// Waits for a process started by runElevated; its exit code, or nothing when it did not
// exit normally (killed by a signal) or cannot be waited for.
std::optional<int> waitForExit(int pid);

}  // namespace platform
