// Installed memory: the online memory blocks the kernel lists, else its usable total rounded
// up to whole GiB; read from fake folders laid out like the system's, and from this machine.
#include "platform/system_info_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Unit sizes for building the expected byte counts.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The kernel's usable total from /proc/meminfo, in bytes.
std::uint64_t kernelMemTotal() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    // Reads whitespace-separated tokens until "MemTotal:", then takes the following number as kB;
    // gives 0 when the key or number is missing.
    while (in >> key) {
        if (key == "MemTotal:" && in >> kb)
            return kb * 1024;
    }
    return 0;
}

TEST(SystemInfoProbe, InstalledMemoryFromMemoryBlocksElseMemTotalRoundedUp) {
    struct Case {
        const char* name;
        std::optional<std::string> blockSize;       // block_size_bytes; nothing: no file
        std::map<std::string, std::string> blocks;  // folder name → state
        std::optional<std::string> meminfo;         // nothing: no file
        bool sysfsFolder;                           // the block folder exists
        std::uint64_t expected;
    } cases[] = {
        {"online blocks only",
         "8000000",
         {{"memory0", "online"},
          {"memory1", "online"},
          {"memory2", "offline"},
          {"memory32", "online"}},
         "MemTotal:         100 kB\n",
         true,
         3 * 128 * kMiB},
        {"other entries are not blocks",
         "40000000",
         {{"memory0", "online"}, {"memory", "online"}, {"memoryX", "online"}, {"power", "online"}},
         std::nullopt,
         true,
         kGiB},
        {"no block size",
         std::nullopt,
         {{"memory0", "online"}},
         "MemFree: 1 kB\nMemTotal:       24731344 kB\n",
         true,
         24 * kGiB},
        {"no folder", std::nullopt, {}, "MemTotal:       16318432 kB\n", false, 16 * kGiB},
        {"whole GiB stays", std::nullopt, {}, "MemTotal:        8388608 kB\n", false, 8 * kGiB},
        {"one kB over", std::nullopt, {}, "MemTotal:        8388609 kB\n", false, 9 * kGiB},
        {"no online block",
         "8000000",
         {{"memory0", "offline"}},
         "MemTotal:        2000000 kB\n",
         true,
         2 * kGiB},
        {"unreadable block size",
         "zz",
         {{"memory0", "online"}},
         "MemTotal: 1048576 kB\n",
         true,
         kGiB},
        {"zero block size", "0", {{"memory0", "online"}}, "MemTotal: 1048576 kB\n", true, kGiB},
        {"unreadable MemTotal", std::nullopt, {}, "MemTotal: lots kB\n", false, 0},
        {"nothing", std::nullopt, {}, std::nullopt, false, 0},
    };
    // block_size_bytes is read as hex: 8000000 is 128 MiB, so online memory0, memory1 and memory32
    // give 3 × 128 MiB. Offline blocks and names other than memory plus digits don't count.
    // Otherwise MemTotal rounds up to whole GiB: 24731344 kB is about 23.6 GiB, so 24. Exactly
    // 8388608 kB stays 8 GiB, and one kB more gives 9. A zero or unreadable block size falls back
    // to MemTotal, and no usable MemTotal gives 0.
    for (const auto& c : cases) {
        // Each case gets a fresh home, so files from one case can't affect the next.
        tolva::test::TempHome home;
        const fs::path sysfs = home.path() / "memory";
        const fs::path meminfo = home.path() / "meminfo";
        // With sysfsFolder false there is no block folder at all.
        if (c.sysfsFolder)
            fs::create_directories(sysfs);
        if (c.blockSize)
            tolva::test::writeFile(sysfs / "block_size_bytes", *c.blockSize + "\n");
        for (const auto& [name, state] : c.blocks)
            tolva::test::writeFile(sysfs / name / "state", state + "\n");
        if (c.meminfo)
            tolva::test::writeFile(meminfo, *c.meminfo);
        // installedMemoryBytes takes both locations as arguments, so the test directs it at its
        // own files.
        EXPECT_EQ(platform::installedMemoryBytes(sysfs, meminfo), c.expected) << c.name;
    }
}

TEST(SystemInfoProbe, ThisMachinesInstalledMemoryIsAtLeastWhatTheKernelCanUse) {
    const std::uint64_t memTotal = kernelMemTotal();
    ASSERT_GT(memTotal, 0u);
    const std::uint64_t installed = platform::physicalMemoryBytes();
    // The installed total on this machine can't be below what the kernel reports as usable.
    EXPECT_GE(installed, memTotal);
    // The kernel and firmware keep far less than a GiB for themselves.
    EXPECT_LT(installed - memTotal, kGiB);
    // physicalMemoryBytes gives the same result as installedMemoryBytes on the system paths.
    EXPECT_EQ(installed,
              platform::installedMemoryBytes("/sys/devices/system/memory", "/proc/meminfo"));
}

}  // namespace
