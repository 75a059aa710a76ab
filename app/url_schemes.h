// Registration of the program as the current user's handler of "tlapp:" and "corvane:" links,
// renewed at every start of a first copy so that the registration follows the program when it
// moves. On Linux: a desktop entry "tolva-app.desktop" in $XDG_DATA_HOME/applications whose
// Exec line starts this program with the link, and the two x-scheme-handler defaults in
// $XDG_CONFIG_HOME/mimeapps.list. Failures are ignored: the program runs without them.
// Called on the main thread during start-up.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace CV {

inline constexpr const char* kDesktopEntryName = "tolva-app.desktop";

// Writes the desktop entry and the scheme defaults for the program at that path.
void registerUrlSchemes(const std::string& programPath);

// The desktop entry that starts the program with one link; nothing for a path that cannot be
// written in an Exec line (control characters).
std::optional<std::string> desktopEntryText(const std::string& programPath);

// mimeapps.list text with the given keys set in its [Default Applications] group: existing
// lines of those keys are replaced, missing ones are added to the group (which is created when
// missing); every other line stays as it was.
std::string withDefaultApplications(const std::string& mimeAppsList,
                                    const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace CV
