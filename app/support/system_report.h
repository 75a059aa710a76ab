// The machine description of the support package: "overview.json" (platform, model,
// processors, memory, processor name, operating system) and "system-report.txt", a plain-text
// report from /proc, /sys and, when those programs are installed, lspci and lsblk (run with
// an argv, never through a shell, each bounded in time). Values that cannot be read become
// "Generic PC" / "Mystery OS" in the overview and "(not available)" in the report.
// Stateless; any thread (the report may take seconds while the programs run).
#pragma once

#include <string>

namespace CV::support {

inline constexpr const char* kUnknownModel = "Generic PC";
inline constexpr const char* kUnknownOs = "Mystery OS";

// The overview as JSON text; extra members (the user's report) are merged in by the caller.
std::string overviewJson(const std::string& message, const std::string& description,
                         const std::string& email);
std::string systemReportText();

}  // namespace CV::support
