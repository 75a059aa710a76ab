/*
 * Lists running processes from /proc. Each all-digit entry gives a pid, its owner's uid from the
 * folder's owner, a short name from comm and the binary from the exe link. When the binary's name
 * does not start with the short name, as when an interpreter runs a script, the command line is
 * searched for the script, which then becomes the program path and name. Entries that vanish while
 * being read are skipped. userNameOfUid turns a uid into a user name through the password
 * database.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process_snapshot.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string readSmallFile(const fs::path& p) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The arguments of the command line (NUL-separated in /proc/<pid>/cmdline).
std::vector<std::string> commandLine(const fs::path& dir) {
    const std::string raw = readSmallFile(dir / "cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    // A trailing NUL ends the last argument without adding an empty one, e.g. "python3\0app.py\0"
    // gives two arguments.
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// A script started through its "#!" line runs its interpreter, and the kernel names the
// process after the script: the script is the argument just after the interpreter whose file
// name starts with the short name. Relative paths are taken from the process's folder.
std::string scriptOf(const fs::path& dir, const std::string& shortName) {
    const auto args = commandLine(dir);
    // Only arguments 1 and 2 are tried, which covers an interpreter with at most one option before
    // the script, e.g. "python3 -u run.py".
    for (std::size_t i = 1; i < args.size() && i < 3; ++i) {
        const std::string name = baseName(args[i]);
        // comm holds at most 15 characters, so it is matched as a prefix, e.g. "long_script_nam"
        // matches "long_script_name.py".
        if (shortName.empty() || name.compare(0, shortName.size(), shortName) != 0)
            continue;
        fs::path p = args[i];
        if (p.is_relative()) {
            std::error_code ec;
            const fs::path cwd = fs::read_symlink(dir / "cwd", ec);
            // An unreadable cwd link makes this argument be skipped.
            if (ec)
                continue;
            p = cwd / p;
        }
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(p, ec);
        // weakly_canonical resolves the existing part of the path; if it fails, the path is only
        // tidied lexically.
        return ec ? p.lexically_normal().string() : canonical.string();
    }
    return {};
}

}  // namespace

std::optional<std::vector<ProcessEntry>> snapshotProcesses() {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec)
        return std::nullopt;
    std::vector<ProcessEntry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return std::nullopt;
        const std::string name = it->path().filename().string();
        // Only all-digit names are processes; names such as "self" or "meminfo" are skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(),
                                         [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        ProcessEntry e;
        e.pid = std::stoi(name);
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0)
            continue;  // ended meanwhile
        e.uid = st.st_uid;
        e.shortName = readSmallFile(it->path() / "comm");
        while (!e.shortName.empty() && e.shortName.back() == '\n')
            e.shortName.pop_back();
        std::error_code linkError;
        const fs::path exe = fs::read_symlink(it->path() / "exe", linkError);
        if (!linkError)
            e.executablePath = exe.string();
        if (e.shortName.empty() && e.executablePath.empty())
            continue;  // ended meanwhile, or a kernel thread's entry that vanished
        e.programPath = e.executablePath;
        const std::string exeName = baseName(e.executablePath);
        // The script search runs only when the binary's name does not start with the short name,
        // e.g. exe python3.11 with comm "run.py".
        if (!e.executablePath.empty() && exeName.compare(0, e.shortName.size(), e.shortName) != 0) {
            const std::string script = scriptOf(it->path(), e.shortName);
            if (!script.empty())
                e.programPath = script;
        }
        // Kernel threads have no exe link, so their name comes from comm.
        e.programName = e.programPath.empty() ? e.shortName : baseName(e.programPath);
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<std::string> userNameOfUid(std::uint32_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result) != 0 ||
        !result || !pw.pw_name)
        return std::nullopt;
    return std::string(pw.pw_name);
}

}  // namespace platform
