// Facts about this machine that requirement checks and support information need: the
// operating system's version and name, memory, free storage, processor, model and whether the
// GPU compute driver loads. Each query answers with an honest empty or zero value when the
// system does not tell. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// The kernel release as uname reports it ("6.1.0-18-amd64"); "" when unavailable.
std::string osVersionText();
// A readable name of the operating system ("Debian GNU/Linux 12 (bookworm)") from
// os-release; "" when unavailable.
std::string osName();
// Installed physical memory in bytes; 0 when unavailable.
std::uint64_t physicalMemoryBytes();
// Free bytes available to this process on the file system holding the path (or its nearest
// existing ancestor); 0 when unavailable.
std::uint64_t freeStorageBytes(const std::filesystem::path& path);
// The processor's brand name; "" when unavailable.
std::string cpuName();
// Number of online processors (at least 1).
std::uint32_t cpuCount();
// The machine's model from the firmware tables; "" when unavailable.
std::string machineModel();
// Whether the GPU compute driver library loads and exports its error-text function.
bool hasCudaDriver();

}  // namespace platform
