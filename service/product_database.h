// ProductDatabase: the service's record of installed products, a SQLite file
// (products.db). One row per installed (identifier, version). Every statement is prepared
// with bound parameters.
//
// Ownership: owned by BraxService. Thread-safe: one lock guards the connection, so the
// request thread and the install tasks may use it at the same time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolva::service {

struct InstalledProduct {
    std::string identifier;
    std::string version;
    std::string installPath;
    std::string manifestUuid;
    std::int64_t installedAt = 0;  // seconds since 1970
};

class ProductDatabase {
  public:
    // Opens (creating when needed) the database file. Throws std::runtime_error on failure.
    explicit ProductDatabase(const std::filesystem::path& file);
    ~ProductDatabase();
    ProductDatabase(const ProductDatabase&) = delete;
    ProductDatabase& operator=(const ProductDatabase&) = delete;

    // Inserts or replaces the row of (identifier, version).
    void record(const InstalledProduct& product);
    // Removes one version's row, or every row of the identifier when version is empty.
    // Returns the number of rows removed.
    int remove(const std::string& identifier, const std::string& version = "");
    std::vector<InstalledProduct> installed(const std::string& identifier = "") const;
    std::optional<InstalledProduct> find(const std::string& identifier,
                                         const std::string& version) const;

  private:
    void exec(const char* sql);

    mutable std::mutex lock_;  // guards db_
    sqlite3* db_ = nullptr;
};

}  // namespace tolva::service
