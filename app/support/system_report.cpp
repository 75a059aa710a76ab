/*
 * Produces the two machine descriptions in the package's support folder: overviewJson, a JSON
 * object of platform facts with the user's message, description and email under "report", and
 * systemReportText, a plain text report in titled sections read from /proc, /sys and two
 * diagnostic programs. A value that cannot be read is written as a fixed placeholder instead of
 * failing, so both calls return text even on machines lacking those sources.
 */
#include "app/support/system_report.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/json.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/system_info_probe.h"

namespace CV::support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAvailable = "(not available)";
constexpr auto kProgramLimit = std::chrono::seconds(15);

// An unreadable file gives an empty string, which line() then prints as "(not available)";
// trailing newlines and spaces are trimmed so values from /sys fit on one line.
std::string readSmallFile(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

void section(std::ostringstream& out, const std::string& title) {
    out << "\n== " << title << " ==\n";
}

void line(std::ostringstream& out, const std::string& key, const std::string& value) {
    // Empty values print the placeholder, so every key keeps its line even where that field is
    // missing.
    out << key << ": " << (value.empty() ? kNotAvailable : value) << "\n";
}

// The output of a diagnostic program, or why there is none.
std::string programOutput(const std::vector<std::string>& argv) {
    // Checking first reports an absent tool as not installed instead of as a run that failed.
    if (!platform::programExists(argv.front()))
        return argv.front() + " is not installed\n";
    // Each program gets at most kProgramLimit (15 s); no result is reported as a run that did not
    // finish.
    const auto result = platform::runAndCapture(argv, kProgramLimit);
    if (!result)
        return argv.front() + " did not run to its end\n";
    return result->output.empty() ? std::string(kNotAvailable) + "\n" : result->output;
}

}  // namespace

std::string overviewJson(const std::string& message, const std::string& description,
                         const std::string& email) {
    json::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    const std::string model = platform::machineModel();
    const std::string os = platform::osName();
    const std::string kernel = platform::osVersionText();
    json::set(doc, "platform", "linux", a);
    // Empty platform answers fall back to the unknown values, so every key is present with a
    // string.
    json::set(doc, "machineModel", model.empty() ? kUnknownModel : model, a);
    // The count goes in as int and memory as a 64-bit unsigned number, giving the JSON plain
    // number types.
    json::set(doc, "numCpus", static_cast<int>(platform::cpuCount()), a);
    json::set(doc, "memory", static_cast<std::uint64_t>(platform::physicalMemoryBytes()), a);
    const std::string cpu = platform::cpuName();
    json::set(doc, "cpuName", cpu.empty() ? std::string(kNotAvailable) : cpu, a);
    json::set(doc, "osName", os.empty() ? kUnknownOs : os, a);
    json::set(doc, "osVersion", kernel.empty() ? kUnknownOs : kernel, a);
    json::Value report(rapidjson::kObjectType);
    json::set(report, "message", message, a);
    json::set(report, "description", description, a);
    json::set(report, "email", email, a);
    json::set(doc, "report", std::move(report), a);
    return json::write(doc);
}

std::string systemReportText() {
    std::ostringstream out;
    out << "Tolva App system report\n";

    section(out, "Operating system");
    line(out, "Name", platform::osName());
    line(out, "Kernel", platform::osVersionText());
    line(out, "Kernel build", readSmallFile("/proc/version"));

    section(out, "Machine");
    const fs::path dmi = "/sys/class/dmi/id";
    // Only the readable descriptive fields: serial numbers and the machine's UUID identify
    // the machine and are not needed to diagnose it.
    for (const char* field : {"sys_vendor", "product_name", "product_version", "board_vendor",
                              "board_name", "bios_vendor", "bios_version", "bios_date"})
        line(out, field, readSmallFile(dmi / field));

    section(out, "Processor");
    line(out, "Name", platform::cpuName());
    line(out, "Online processors", std::to_string(platform::cpuCount()));

    section(out, "Memory");
    line(out, "Installed bytes", std::to_string(platform::physicalMemoryBytes()));
    {
        // Only the four lines starting with these names are copied; rfind(prefix, 0) == 0 is a
        // starts-with test, so "MemTotal:  16318864 kB" is kept.
        std::istringstream meminfo(readSmallFile("/proc/meminfo"));
        std::string row;
        while (std::getline(meminfo, row))
            if (row.rfind("MemTotal", 0) == 0 || row.rfind("MemAvailable", 0) == 0 ||
                row.rfind("SwapTotal", 0) == 0 || row.rfind("SwapFree", 0) == 0)
                out << row << "\n";
    }

    section(out, "Storage");
    line(out, "Free bytes in the home folder",
         std::to_string(platform::freeStorageBytes(platform::KnownFolders::home())));
    line(out, "Free bytes in the temporary folder",
         std::to_string(platform::freeStorageBytes(platform::KnownFolders::temp())));

    section(out, "Graphics");
    std::error_code ec;
    bool anyCard = false;
    // With ec, a missing /sys/class/drm gives no entries and the report says no graphics device is
    // listed.
    for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
        const std::string name = entry.path().filename().string();
        // Only whole cards count: "card0" is kept, while connector entries such as
        // "card0-HDMI-A-1" and render nodes such as "renderD128" are skipped.
        if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos)
            continue;
        anyCard = true;
        const fs::path device = entry.path() / "device";
        std::string driver;
        // The driver is the name of the folder its link points to; without a link it stays empty
        // and the placeholder is printed.
        if (fs::is_symlink(device / "driver", ec))
            driver = fs::read_symlink(device / "driver", ec).filename().string();
        out << name << ": vendor " << readSmallFile(device / "vendor") << ", device "
            << readSmallFile(device / "device") << ", driver "
            << (driver.empty() ? kNotAvailable : driver) << "\n";
    }
    if (!anyCard)
        out << "No graphics device listed\n";
    line(out, "GPU compute driver", platform::hasCudaDriver() ? "present" : "absent");

    section(out, "PCI devices (lspci)");
    out << programOutput({"lspci"});
    section(out, "Block devices (lsblk)");
    // Named columns limit the table to name, size, type, file system and mount point.
    out << programOutput({"lsblk", "-o", "NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT"});
    return out.str();
}

}  // namespace CV::support
