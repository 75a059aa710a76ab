/*
 * Resolves per-user and system folders on Linux from XDG variables, the xdg-user-dir tool, TOLVA_
 * variables and the password database, with fixed fallbacks below the home folder or /tmp. Private
 * runtime folders it creates get mode 0700. userDataFolder picks the first candidate folder that
 * can be created and written, and otherwise makes one unique folder under the temp folder that
 * lasts for the whole process. isWritablePath answers for paths that do not exist yet by testing
 * their nearest existing ancestor.
 */
#include "platform/known_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// The variable wins only when it is absolute; otherwise the folder below home is used, e.g. an
// unset XDG_DATA_HOME gives $HOME/.local/share.
fs::path xdgOr(const char* var, const char* fallbackBelowHome) {
    std::string v = environment(var);
    // XDG variables must hold absolute paths; relative ones are ignored as the XDG rules say.
    if (!v.empty() && v.front() == '/')
        return fs::path(v);
    return KnownFolders::home() / fallbackBelowHome;
}

fs::path xdgUserDir(const char* which, const char* fallbackName) {
    // Waits at most 5 seconds; a failed run, a non-zero exit or a non-absolute answer falls back
    // to home/fallbackName.
    if (auto r = runAndCapture({"xdg-user-dir", which}, std::chrono::seconds(5));
        r && r->exitCode == 0) {
        std::string out = r->output;
        // Strips the line ending that the tool prints after the path.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        if (!out.empty() && out.front() == '/')
            return fs::path(out);
    }
    return KnownFolders::home() / fallbackName;
}

// Creates the folder with mode 0700 when missing; leaves an existing one as it is.
void makePrivateDir(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    // No error is reported, and the caller gets the path whether or not it could be made.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return;
}

}  // namespace

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and an empty one both give an empty string, and callers treat both as
    // unset.
    return v ? std::string(v) : std::string();
}

fs::path KnownFolders::home() {
    // HOME wins; only when it is empty is the password entry of the real user id read, and "/" is
    // the last answer.
    std::string h = environment("HOME");
    if (!h.empty())
        return fs::path(h);
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && pw.pw_dir)
        return fs::path(pw.pw_dir);
    return fs::path("/");
}

fs::path KnownFolders::localAppData() {
    return xdgOr("XDG_DATA_HOME", ".local/share");
}
fs::path KnownFolders::roamingAppData() {
    return xdgOr("XDG_CONFIG_HOME", ".config");
}
fs::path KnownFolders::documents() {
    return xdgUserDir("DOCUMENTS", "Documents");
}
fs::path KnownFolders::desktop() {
    return xdgUserDir("DESKTOP", "Desktop");
}

fs::path KnownFolders::temp() {
    std::string t = environment("TMPDIR");
    return t.empty() ? fs::path("/tmp") : fs::path(t);
}

fs::path KnownFolders::runtimeDir() {
    // Without an absolute XDG_RUNTIME_DIR, a per-uid folder under /tmp is made private and used,
    // e.g. /tmp/tolva-1000 for uid 1000.
    std::string r = environment("XDG_RUNTIME_DIR");
    if (!r.empty() && r.front() == '/')
        return fs::path(r);
    fs::path p = fs::path("/tmp") / ("tolva-" + std::to_string(::getuid()));
    makePrivateDir(p);
    return p;
}

fs::path KnownFolders::pipeDir() {
    // Order: TOLVA_PIPE_DIR, then an existing /run/tolva, then a private tolva folder inside the
    // runtime folder.
    std::string d = environment("TOLVA_PIPE_DIR");
    if (!d.empty())
        return fs::path(d);
    std::error_code ec;
    if (fs::is_directory("/run/tolva", ec))
        return fs::path("/run/tolva");
    fs::path p = runtimeDir() / "tolva";
    makePrivateDir(p);
    return p;
}

fs::path KnownFolders::commonData() {
    std::string d = environment("TOLVA_COMMON_DATA_DIR");
    return d.empty() ? fs::path("/var/lib") : fs::path(d);
}

fs::path KnownFolders::productsDir(bool serviceRunsAsRoot) {
    std::string d = environment("TOLVA_PRODUCTS_DIR");
    if (!d.empty())
        return fs::path(d);
    if (serviceRunsAsRoot)
        return fs::path("/opt/tolva");
    return localAppData() / "Tolva" / "Products";
}

fs::path KnownFolders::executablePath() {
    std::error_code ec;
    // /proc/self/exe links to the running binary; when it cannot be read the result is empty, and
    // executableDir is then empty too.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

fs::path KnownFolders::executableDir() {
    return executablePath().parent_path();
}

bool isWritablePath(const fs::path& path) {
    std::error_code ec;
    fs::path p = path;
    // Climbs to the nearest existing ancestor, e.g. /a/b/c with only /a present tests /a; the root
    // is its own parent, which ends the climb.
    while (!p.empty() && !fs::exists(p, ec)) {
        if (p == p.parent_path())
            break;
        p = p.parent_path();
    }
    if (p.empty())
        return false;
    // A folder cannot be opened for writing with open(2); access() answers the same question
    // with the process's real ids, and for root it is answered by the file modes too.
    if (fs::is_directory(p, ec))
        return ::access(p.c_str(), W_OK | X_OK) == 0;
    // A file is tested by really opening it for writing and closing it at once.
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

fs::path userDataFolder() {
    auto usable = [](const fs::path& p) {
        if (p.empty())
            return false;
        std::error_code ec;
        // Each candidate is created before it is tested, so a missing folder that can be made
        // counts as usable.
        fs::create_directories(p, ec);
        return fs::is_directory(p, ec) && isWritablePath(p);
    };
    // Order: XDG data folder, XDG config folder, then the documents folder.
    for (const fs::path& candidate : {KnownFolders::localAppData(), KnownFolders::roamingAppData(),
                                      KnownFolders::documents()}) {
        if (usable(candidate))
            return candidate;
    }
    // The last resort is made once and kept for the whole process, so that every store and
    // log of this run lands in the same place.
    static std::once_flag once;
    static fs::path fallback;
    std::call_once(once, [] {
        boost::system::error_code bec;
        // Each % becomes a random hex digit; the error codes keep failures from throwing, and the
        // folder's creation is not checked.
        boost::filesystem::path unique = boost::filesystem::unique_path("cvt_%%%%_%%%%_%%%%", bec);
        fallback = KnownFolders::temp() / unique.string();
        std::error_code ec;
        fs::create_directories(fallback, ec);
    });
    return fallback;
}

}  // namespace platform
