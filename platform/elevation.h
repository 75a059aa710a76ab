// Starting a helper program either as this user or with administrator rights (through pkexec
// when this process is not root, the program itself when it is), and the two facts that
// decide which is needed: who runs the service behind a socket, and who owns a folder.
// Arguments travel as argv, never through a shell, so text from outside cannot change what
// runs. Before anything is started the program is checked, so that a missing,
// non-executable or malformed program is reported as such even when the elevation tool would
// start it. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ElevatedLaunch {
    int pid = -1;   // the started process (the elevation tool when one is used); -1 on failure
    int error = 0;  // errno-style reason when pid is -1: ENOENT, EACCES, ENOEXEC, ...
};

// With whose rights a program runs.
enum class Privilege {
    kCurrentUser,    // as this process's user, never through an elevation tool
    kAdministrator,  // root: this process when it is root, else through pkexec
};

// The argv that is actually started for argv (an absolute program path first): argv itself
// as this user or as root, "pkexec" followed by argv when elevation needs the tool.
std::vector<std::string> launchCommand(const std::vector<std::string>& argv, Privilege privilege);

// Starts argv[0] (an absolute path) with the rest of argv as its arguments, with the given
// rights. Without pkexec on a system where it would be needed the error is EPERM.
ElevatedLaunch runProgram(const std::vector<std::string>& argv, Privilege privilege);

// runProgram(argv, Privilege::kAdministrator).
ElevatedLaunch runElevated(const std::vector<std::string>& argv);

// Waits for a process started by runProgram; its exit code, or nothing when it did not
// exit normally (killed by a signal) or cannot be waited for.
std::optional<int> waitForExit(int pid);

// The user id of the process accepting connections on the local stream socket at path, as
// the kernel reports it for a connection made now; nothing when nobody answers there.
std::optional<std::uint32_t> socketPeerUser(const std::filesystem::path& socketPath);

// Whether the path belongs to this process's effective user. The path itself is examined
// (lstat); a symbolic link counts only when the link and what it points to are both the
// user's. False when it does not exist.
bool isOwnedByCurrentUser(const std::filesystem::path& path);

}  // namespace platform
