/*
 * Gives one test a throwaway home folder and restores the environment afterwards. The constructor
 * makes a uniquely named temporary folder and points HOME, the XDG folders and the TOLVA_*
 * variables inside it. Each change goes through setEnv, which records the variable's earlier value
 * in saved_. The destructor puts those values back and then deletes the folder.
 */
#include "tests/support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tolva::test {

TempHome::TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "tolva-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs tmpl's writable buffer.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "run");
    // With replace, the folder gets exactly owner read/write/execute, whatever the umask gave it.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    setEnv("HOME", root_.string());
    setEnv("XDG_DATA_HOME", (root_ / ".local/share").string());
    setEnv("XDG_CONFIG_HOME", (root_ / ".config").string());
    setEnv("XDG_RUNTIME_DIR", (root_ / "run").string());
    setEnv("TOLVA_COMMON_DATA_DIR", (root_ / "common").string());
    setEnv("TOLVA_PRODUCTS_DIR", (root_ / "products").string());
    setEnv("TOLVA_PIPE_DIR", (root_ / "run/tolva").string());
}

TempHome::~TempHome() {
    for (auto& [name, value] : saved_) {
        // A variable that was unset before is unset again, not set to an empty string.
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    fs::remove_all(root_, ec);
}

void TempHome::setEnv(const std::string& name, const std::string& value) {
    // Only the first call per name records a value, so repeated setEnv calls still restore the
    // pre-object value.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    // If the file failed to open, nothing is streamed and the result is "".
    os << in.rdbuf();
    return os.str();
}

void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace tolva::test
