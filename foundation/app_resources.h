// Finds resource files and folders that ship beside the executable. One per process,
// created on first use; read-only afterwards, so any thread may use it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app_strings.h"

namespace CV {

class AppResources {
  public:
    static AppResources& instance();

    explicit AppResources(std::shared_ptr<const AppStrings> strings,
                          std::filesystem::path executableDir = {});

    // Looks for name in the executable's folder, then in each resource subfolder of it, then
    // the same in the installation folder when that is another folder. The first existing
    // path wins; false and an empty path when none exists.
    bool findResource(const std::string& name, std::filesystem::path& out) const;

  private:
    std::vector<std::string> subfolders_{"resources"};
    std::shared_ptr<const AppStrings> strings_;
    std::filesystem::path executableDir_;
};

}  // namespace CV
