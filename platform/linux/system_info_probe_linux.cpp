/*
 * Reports facts about the Linux machine: kernel release, distribution name, installed memory, free
 * disk space, CPU name and count, machine model, and whether the CUDA driver library loads. Each
 * reads a system file, a system call or the dynamic loader and returns an empty string, zero or
 * false when it cannot tell; cpuCount instead returns at least 1. Installed memory prefers the sum
 * of online memory blocks in sysfs, then MemTotal, then sysinfo, and rounds the last two up to
 * whole GiB.
 */
#include <dlfcn.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/system_info_probe.h"

namespace platform {
namespace {

std::string trim(std::string s) {
    // An all-blank string gives an empty result.
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return trim(line);
}

// Block size times online blocks; 0 when the folder does not say.
std::uint64_t onlineBlockBytes(const std::filesystem::path& dir) {
    // block_size_bytes is hexadecimal without a prefix, e.g. "8000000" is 134217728 bytes, 128
    // MiB.
    const std::string sizeText = firstLine(dir / "block_size_bytes");
    std::uint64_t blockSize = 0;
    const char* end = sizeText.data() + sizeText.size();
    const auto [ptr, ec] = std::from_chars(sizeText.data(), end, blockSize, 16);
    if (sizeText.empty() || ec != std::errc() || ptr != end || blockSize == 0)
        return 0;
    std::uint64_t online = 0;
    std::error_code iterError;
    for (const auto& entry : std::filesystem::directory_iterator(dir, iterError)) {
        const std::string name = entry.path().filename().string();
        // Only "memory" followed by one or more digits counts, e.g. "memory32"; a bare "memory" or
        // "memory_x" is skipped.
        if (name.rfind("memory", 0) != 0 || name.size() == 6 ||
            name.find_first_not_of("0123456789", 6) != std::string::npos)
            continue;
        if (firstLine(entry.path() / "state") == "online")
            ++online;
    }
    // A listing error gives 0 so the caller falls back instead of using a partial count; e.g. 48
    // online blocks of 128 MiB give 6 GiB.
    return iterError ? 0 : online * blockSize;
}

// MemTotal in bytes; 0 when the file does not say.
std::uint64_t memTotalBytes(const std::filesystem::path& meminfo) {
    std::ifstream in(meminfo);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "MemTotal:";
        // Only the MemTotal: line is parsed, and its value must end in exactly " kB", e.g.
        // "MemTotal:   16318480 kB" gives 16710123520 bytes.
        if (line.rfind(kKey, 0) != 0)
            continue;
        const std::string rest = trim(line.substr(kKey.size()));
        std::uint64_t kb = 0;
        const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
        if (ec != std::errc() || std::string_view(ptr, rest.data() + rest.size()) != " kB")
            return 0;
        return kb * 1024;
    }
    return 0;
}

std::uint64_t roundUpToGiB(std::uint64_t bytes) {
    // Rounds up to a whole GiB, e.g. 16710123520 bytes (about 15.56 GiB) becomes 17179869184 (16
    // GiB); exact multiples and 0 stay as they are.
    return (bytes + kGiB - 1) / kGiB * kGiB;
}

}  // namespace

std::string osVersionText() {
    struct utsname u {};
    if (::uname(&u) != 0)
        return {};
    return u.release;
}

std::string osName() {
    // /etc/os-release is tried before /usr/lib/os-release, and the first PRETTY_NAME line found is
    // used.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view kKey = "PRETTY_NAME=";
            if (line.rfind(kKey, 0) != 0)
                continue;
            std::string value = trim(line.substr(kKey.size()));
            // A matching pair of single or double quotes is stripped, e.g. "My Linux 1" loses its
            // quotes, while a value with an unmatched quote is kept whole.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

std::uint64_t installedMemoryBytes(const std::filesystem::path& memoryBlockDir,
                                   const std::filesystem::path& meminfoFile) {
    // The block sum is used only when non-zero; otherwise MemTotal rounded up is the answer.
    if (const std::uint64_t blocks = onlineBlockBytes(memoryBlockDir))
        return blocks;
    return roundUpToGiB(memTotalBytes(meminfoFile));
}

std::uint64_t physicalMemoryBytes() {
    // When sysfs and meminfo both give 0, sysinfo's totalram times mem_unit is used instead.
    if (const std::uint64_t installed =
            installedMemoryBytes("/sys/devices/system/memory", "/proc/meminfo"))
        return installed;
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    return roundUpToGiB(static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
}

std::uint64_t freeStorageBytes(const std::filesystem::path& path) {
    std::filesystem::path probe = path;
    std::error_code ec;
    // Climbs to the nearest existing ancestor, so a folder not yet created still reports the disk
    // it would land on; a path that runs out of ancestors uses "/".
    while (!probe.empty() && !std::filesystem::exists(probe, ec)) {
        if (probe == probe.parent_path())
            break;
        probe = probe.parent_path();
    }
    if (probe.empty())
        probe = "/";
    struct statvfs st {};
    if (::statvfs(probe.c_str(), &st) != 0)
        return 0;
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string cpuName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The first "model name" line is used; without one the result is empty.
        if (line.rfind("model name", 0) != 0)
            continue;
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            return trim(line.substr(colon + 1));
    }
    return {};
}

std::uint32_t cpuCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Counts online CPUs, falling back to 1 when sysconf cannot say.
    return n > 0 ? static_cast<std::uint32_t>(n) : 1u;
}

std::string machineModel() {
    std::ifstream in("/sys/class/dmi/id/product_name");
    std::string line;
    std::getline(in, line);
    return trim(line);
}

bool hasCudaDriver() {
    // The library must load and export cuGetErrorString; RTLD_LOCAL keeps its symbols out of the
    // global namespace, and it is closed again after the check.
    void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    const bool found = ::dlsym(lib, "cuGetErrorString") != nullptr;
    ::dlclose(lib);
    return found;
}

}  // namespace platform
