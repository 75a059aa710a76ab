/*
 * Resolves resource paths by trying each base folder in turn: first the executable folder given at
 * construction, then the platform's executable folder when that is a different folder. Within each
 * base, the name itself is tried before each resource subfolder.
 */
#include "foundation/app_resources.h"

#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace CV {

AppResources& AppResources::instance() {
    // The object is allocated and never deleted, so it stays valid while the process exits.
    static AppResources* resources = new AppResources(std::make_shared<const AppStrings>());
    return *resources;
}

AppResources::AppResources(std::shared_ptr<const AppStrings> strings, fs::path executableDir)
    : strings_(std::move(strings)),
      executableDir_(executableDir.empty() ? platform::KnownFolders::executableDir()
                                           : std::move(executableDir)) {}

bool AppResources::findResource(const std::string& name, fs::path& out) const {
    auto tryBase = [&](const fs::path& base) {
        std::error_code ec;
        fs::path candidate = base / name;
        // Errors from exists are put in ec and treated as "not found", so one unreadable candidate
        // does not stop the search.
        if (fs::exists(candidate, ec)) {
            out = candidate;
            return true;
        }
        for (const auto& sub : subfolders_) {
            candidate = base / sub / name;
            if (fs::exists(candidate, ec)) {
                out = candidate;
                return true;
            }
        }
        return false;
    };
    if (tryBase(executableDir_))
        return true;
    // On this platform the installation folder is the executable's own folder, so the second
    // base is only tried when a build places the program elsewhere.
    fs::path installed = platform::KnownFolders::executableDir();
    // The comparison skips searching the same folder twice when no other executable folder was
    // passed to the constructor.
    if (installed != executableDir_ && tryBase(installed))
        return true;
    out.clear();
    return false;
}

}  // namespace CV
