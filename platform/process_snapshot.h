// A snapshot of the processes running on this machine, read from the system's process table
// (on Linux /proc): for each process its id, owner, executable and short name, so that
// callers can tell which programs run (host applications to be closed before an install).
// Also the name of the user behind a uid, for checking who a socket peer runs as.
//
// Value records, no state: every call reads the system afresh. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
    int pid = 0;
    std::uint32_t uid = 0;
    // The program file the process runs: the executable, or the script when the executable
    // is the script's interpreter. "" when it cannot be read (another user's process).
    std::string programPath;
    // The program's file name (the last part of programPath, else the short name).
    std::string programName;
    // The executable as the system reports it (for a script, its interpreter).
    std::string executablePath;
    // The system's short name of the process (at most 15 characters on Linux).
    std::string shortName;
};

// Every process that could be read (processes that end while being read are left out);
// nothing when the process table itself cannot be read.
std::optional<std::vector<ProcessEntry>> snapshotProcesses();

// The login name of the user with that uid; nothing when there is none.
std::optional<std::string> userNameOfUid(std::uint32_t uid);

}  // namespace platform
