#include <dlfcn.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/system_info_probe.h"

namespace platform {
namespace {

std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::string osVersionText() {
    struct utsname u {};
    if (::uname(&u) != 0)
        return {};
    return u.release;
}

std::string osName() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view kKey = "PRETTY_NAME=";
            if (line.rfind(kKey, 0) != 0)
                continue;
            std::string value = trim(line.substr(kKey.size()));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

std::uint64_t physicalMemoryBytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::uint64_t freeStorageBytes(const std::filesystem::path& path) {
    std::filesystem::path probe = path;
    std::error_code ec;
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
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string cpuName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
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
    return n > 0 ? static_cast<std::uint32_t>(n) : 1u;
}

std::string machineModel() {
    std::ifstream in("/sys/class/dmi/id/product_name");
    std::string line;
    std::getline(in, line);
    return trim(line);
}

bool hasCudaDriver() {
    void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    const bool found = ::dlsym(lib, "cuGetErrorString") != nullptr;
    ::dlclose(lib);
    return found;
}

}  // namespace platform
