// A private HOME for one test: a fresh temporary folder with the XDG and TOLVA_* variables
// pointed inside it, restored when the object goes away. Not thread-safe (it changes the
// process environment); create it in a test's set-up, before any threads start.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tolva::test {

class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root_; }
    // Sets a variable for the life of this object.
    void setEnv(const std::string& name, const std::string& value);

  private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Whole contents of a file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content);

}  // namespace tolva::test
