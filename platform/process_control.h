// Finding and stopping one particular process: the one listening on a local socket (the
// service behind its socket), its program path, and a polite stop. Used by the service
// repair, which must restart exactly the service this program talks to and nothing else.
// Stateless; safe on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace platform {

// The process id of whoever accepts connections on the stream socket at path; nothing
// when nobody does.
std::optional<int> socketPeerProcess(const std::filesystem::path& socketPath);
// The program file of a running process; empty when unknown.
std::filesystem::path processExecutable(int pid);
// Asks the process to stop (SIGTERM) and waits up to the timeout for it to be gone;
// true when it is gone.
bool stopProcess(int pid, std::chrono::milliseconds timeout);

}  // namespace platform
