// Well-known folders of the user and the system, as the rest of the program sees them.
// Stateless and thread-safe: every call reads the environment afresh, so tests can relocate
// folders by setting HOME, XDG_* and TOLVA_* variables.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

class KnownFolders {
  public:
    // The user's home folder ($HOME, else the password database).
    static std::filesystem::path home();
    // Local application data: $XDG_DATA_HOME, else ~/.local/share.
    static std::filesystem::path localAppData();
    // Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
    static std::filesystem::path roamingAppData();
    // The documents and desktop folders as xdg-user-dir names them, else ~/Documents and
    // ~/Desktop.
    static std::filesystem::path documents();
    static std::filesystem::path desktop();
    // $TMPDIR, else /tmp.
    static std::filesystem::path temp();
    // $XDG_RUNTIME_DIR, else /tmp/tolva-<uid>, created with mode 0700.
    static std::filesystem::path runtimeDir();
    // Where the service socket and callback sockets live: $TOLVA_PIPE_DIR, else /run/tolva
    // when it exists, else <runtime dir>/tolva (created 0700).
    static std::filesystem::path pipeDir();
    // System-wide data: $TOLVA_COMMON_DATA_DIR, else /var/lib.
    static std::filesystem::path commonData();
    // Where the service installs products: $TOLVA_PRODUCTS_DIR, else /opt/tolva for a service
    // running as root, else <local app data>/Tolva/Products.
    static std::filesystem::path productsDir(bool serviceRunsAsRoot);
    // The running executable and its folder (the installation folder of this build).
    static std::filesystem::path executablePath();
    static std::filesystem::path executableDir();
};

// Whether the path, or the nearest existing ancestor of it, can be written by this process.
bool isWritablePath(const std::filesystem::path& path);

// The per-user data folder: the first of local app data, roaming app data and documents that
// can be created and written, else a folder "cvt_XXXX_XXXX_XXXX" under the temporary folder
// made once per process. Thread-safe.
std::filesystem::path userDataFolder();

// Reads an environment variable; empty when unset.
std::string environment(const char* name);

}  // namespace platform
