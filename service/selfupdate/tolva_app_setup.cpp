// tolva-app-setup: the installer of the demo self-update feed. One file carries the program
// and, appended to it, the manager's program files to install, so the SHA-256 that the feed
// describes (and that the service and the manager check) covers everything it installs.
//
//   tolva-app-setup --install-dir=DIR --wait-for-pid=PID
//       waits until process PID (the manager that started it) has ended, then replaces each
//       carried file in DIR (written beside it, flushed, renamed over the old one). DIR must
//       be a manager installation: it must already hold the program "tolva-app".
//   tolva-app-setup --pack=OUT NAME=FILE...
//       (build time) writes OUT: this program followed by the named files.
//
// Layout of the appended part: for each file, name length (u32), name, mode (u32), size
// (u64), bytes; then the trailer: offset of the first file (u64), file count (u64), magic.
// Numbers are little-endian as the machine writes them (it installs on the machine it was
// built for). Exit status 0 on success, 1 on a usage error, 2 when nothing was installed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'T', 'L', 'S', 'E', 'T', 'U', 'P', '1'};
constexpr const char* kManagerProgram = "tolva-app";
// How long the manager may take to end before the installer gives up, untouched.
constexpr auto kWaitLimit = std::chrono::seconds(120);

struct Entry {
    std::string name;
    std::uint32_t mode = 0;
    std::uint64_t offset = 0;  // of its bytes in the setup file
    std::uint64_t size = 0;
};

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

template <typename T>
bool readValue(std::istream& in, T& value) {
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

template <typename T>
void writeValue(std::ostream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// The files this setup carries; empty (with the reason) when it carries none.
std::vector<Entry> readEntries(const fs::path& self, std::string& why) {
    std::ifstream in(self, std::ios::binary);
    std::error_code ec;
    const std::uint64_t total = fs::file_size(self, ec);
    constexpr std::uint64_t kTrailer = 16 + sizeof kMagic;
    if (!in || ec || total < kTrailer) {
        why = "cannot read " + self.string();
        return {};
    }
    in.seekg(static_cast<std::streamoff>(total - kTrailer));
    std::uint64_t first = 0, count = 0;
    char magic[sizeof kMagic];
    if (!readValue(in, first) || !readValue(in, count) || !in.read(magic, sizeof magic) ||
        std::memcmp(magic, kMagic, sizeof kMagic) != 0 || first > total - kTrailer ||
        count > 1024) {
        why = "no files to install";
        return {};
    }
    std::vector<Entry> entries;
    in.seekg(static_cast<std::streamoff>(first));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t nameLength = 0;
        Entry e;
        if (!readValue(in, nameLength) || nameLength > 255) {
            why = "damaged file list";
            return {};
        }
        e.name.resize(nameLength);
        if (!in.read(e.name.data(), nameLength) || !readValue(in, e.mode) ||
            !readValue(in, e.size) || !plainName(e.name)) {
            why = "damaged file list";
            return {};
        }
        e.offset = static_cast<std::uint64_t>(in.tellg());
        if (e.offset + e.size > total - kTrailer) {
            why = "damaged file list";
            return {};
        }
        in.seekg(static_cast<std::streamoff>(e.offset + e.size));
        entries.push_back(std::move(e));
    }
    return entries;
}

// Whether process pid is gone (or only waits to be reaped).
bool processEnded(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line))
        return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

// Writes the entry beside its destination, flushes it and renames it over the old file.
bool installEntry(const fs::path& self, const Entry& e, const fs::path& dir, std::string& why) {
    const fs::path target = dir / e.name;
    const fs::path temp = dir / ("." + e.name + ".setup-" + std::to_string(::getpid()));
    std::ifstream in(self, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(e.offset));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(e.mode & 0755));
    if (!in || fd < 0) {
        why = "cannot write " + temp.string();
        return false;
    }
    std::vector<char> buffer(1 << 16);
    std::uint64_t left = e.size;
    bool ok = true;
    while (ok && left > 0) {
        const auto chunk =
            static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
        ok = static_cast<bool>(in.read(buffer.data(), chunk));
        for (std::streamsize done = 0; ok && done < chunk;) {
            const ssize_t n = ::write(fd, buffer.data() + done, static_cast<size_t>(chunk - done));
            ok = n > 0;
            done += ok ? n : 0;
        }
        left -= static_cast<std::uint64_t>(chunk);
    }
    ok = ok && ::fchmod(fd, static_cast<mode_t>(e.mode & 0755)) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        why = "cannot replace " + target.string();
        return false;
    }
    return true;
}

int install(const fs::path& dir, long pid) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::string why;
    const std::vector<Entry> entries = ec ? std::vector<Entry>{} : readEntries(self, why);
    if (entries.empty()) {
        std::cerr << "tolva-app-setup: " << (ec ? "cannot find itself" : why) << "\n";
        return 2;
    }
    if (!dir.is_absolute() || !fs::is_regular_file(dir / kManagerProgram, ec)) {
        std::cerr << "tolva-app-setup: " << dir.string() << " is not a Tolva App installation\n";
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (pid > 0 && !processEnded(pid)) {
        if (std::chrono::steady_clock::now() >= end) {
            std::cerr << "tolva-app-setup: the Tolva App (pid " << pid << ") did not end\n";
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const Entry& e : entries) {
        if (!installEntry(self, e, dir, why)) {
            std::cerr << "tolva-app-setup: " << why << "\n";
            return 2;
        }
    }
    // Flush the folder's entries, so that the new files survive a crash right after.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    std::cerr << "tolva-app-setup: updated " << entries.size() << " file(s) in " << dir.string()
              << "\n";
    return 0;
}

int pack(const fs::path& out, const std::vector<std::string>& entries) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::ifstream program(self, std::ios::binary);
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    if (ec || !program || !o) {
        std::cerr << "tolva-app-setup: cannot write " << out.string() << "\n";
        return 1;
    }
    o << program.rdbuf();
    const std::uint64_t first = static_cast<std::uint64_t>(o.tellp());
    for (const std::string& entry : entries) {
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const fs::path file = eq == std::string::npos ? fs::path() : fs::path(entry.substr(eq + 1));
        std::ifstream in(file, std::ios::binary);
        if (!plainName(name) || !in) {
            std::cerr << "tolva-app-setup: cannot pack " << entry << "\n";
            return 1;
        }
        const auto status = fs::status(file);
        writeValue(o, static_cast<std::uint32_t>(name.size()));
        o.write(name.data(), static_cast<std::streamsize>(name.size()));
        writeValue(o, static_cast<std::uint32_t>(status.permissions()));
        writeValue(o, static_cast<std::uint64_t>(fs::file_size(file)));
        o << in.rdbuf();
    }
    writeValue(o, first);
    writeValue(o, static_cast<std::uint64_t>(entries.size()));
    o.write(kMagic, sizeof kMagic);
    o.close();
    if (!o) {
        std::cerr << "tolva-app-setup: cannot write " << out.string() << "\n";
        return 1;
    }
    fs::permissions(out, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return 0;
}

std::string valueOf(const std::string& arg, const std::string& option) {
    return arg.rfind(option, 0) == 0 ? arg.substr(option.size()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, pid, out;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--install-dir=", 0) == 0)
            dir = valueOf(arg, "--install-dir=");
        else if (arg.rfind("--wait-for-pid=", 0) == 0)
            pid = valueOf(arg, "--wait-for-pid=");
        else if (arg.rfind("--pack=", 0) == 0)
            out = valueOf(arg, "--pack=");
        else
            files.push_back(arg);
    }
    if (!out.empty())
        return files.empty() ? 1 : pack(out, files);
    if (dir.empty() || !files.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << "usage: tolva-app-setup --install-dir=DIR [--wait-for-pid=PID]\n";
        return 1;
    }
    return install(dir, pid.empty() ? 0 : std::stol(pid));
}
