// Where the browser keeps its profile: under the user's local application data folder,
// "TolvaKorrin"/"UserData"/"2.2" (the web variant ends in "2.2-web"), or a named folder
// instead of "TolvaKorrin". The default and web folders are computed once per process and
// shared by every view; all functions are thread-safe.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace CV {

// A folder that cannot be created or written: "Can not write to path".
class KrUserFolderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class KrChromiumUserFolder {
  public:
    enum class Kind { Default, Web, Custom };

    // The cached folders (computed on first use).
    static std::filesystem::path defaultFolder();
    static std::filesystem::path webFolder();
    // A named folder; an empty name throws "Custom Chromium folder name can't be empty".
    static std::filesystem::path custom(const std::string& name);

    // Computes and creates a folder without the cache (what the cached ones call once).
    static std::filesystem::path compute(Kind kind, const std::string& name = {});
};

}  // namespace CV
