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
// Installed physical memory in bytes: what is fitted, not the somewhat smaller amount the
// kernel can use (firmware and kernel keep part of it), so that a machine with N GiB counts
// as N GiB. Read as installedMemoryBytes of the system's own folders; when neither can be
// read, the kernel's usable total rounded up to whole GiB; 0 when unavailable.
std::uint64_t physicalMemoryBytes();
// Installed memory from a memory block folder (as /sys/devices/system/memory: the hexadecimal
// "block_size_bytes" times the number of "memory<N>" blocks whose "state" is "online"); when
// that folder cannot be read or lists no online block, the "MemTotal" of the meminfo file
// (as /proc/meminfo) rounded up to the next whole GiB; 0 when neither can be read.
std::uint64_t installedMemoryBytes(const std::filesystem::path& memoryBlockDir,
                                   const std::filesystem::path& meminfoFile);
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
