// The program's entry: reads the launch URL, declines to run beside an incompatible newer
// service installation, takes the per-user instance lock, and then either runs the
// application (controller, hand-over listener, the main thread's UI job loop) or, as a
// second copy, hands its URL to the copy that already runs and exits.
// runApplication is called once, from main, on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/launch_urls.h"

namespace CV {

// Exit code of a declined start and of every second copy (255 to the shell).
inline constexpr int kDeclinedExitCode = -1;

inline constexpr const char* kInstanceKeyPrefix = "tl-app-0F8A63E4-3A59-4F24-9589-61DDAF407C53";
inline constexpr const char* kAppCaption = "Tolva App";
inline constexpr const char* kIncompatibleText =
    "This version of the Tolva App is no longer compatible with the installed products. "
    "Please update your version of the Tolva App.";
inline constexpr const char* kHandOverFailedText = "Error sending URL request to the Tolva App";
inline constexpr const char* kHandOverTooLong = "trigger action: invalid params";
inline constexpr const char* kInvalidUserName = "invalid username";

// A second copy without a URL sends a record of this kind: it only asks the running copy to
// come forward.
inline constexpr std::uint64_t kBringForwardRecordKind = 0;

// The single-instance key of a user: the prefix, "-", and the name with every backslash
// replaced by an underscore.
std::string buildInstanceKey(const std::string& userName);

// The product database of a newer generation of the background service; while anything
// exists at this path this program declines to run.
std::filesystem::path newerServiceDatabasePath();

int runApplication(int argc, const char* const* argv);

}  // namespace CV
