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
#include <stdexcept>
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
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    // The file exists but is no SQLite database, or a damaged one.
    class NotADatabase : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    // Opens (creating when needed) the database file; a statement waits up to busyTimeoutMs
    // for a lock another process holds. Throws NotADatabase for a file that is not a sound
    // database, std::runtime_error for other failures.
    explicit ProductDatabase(const std::filesystem::path& file,
                             int busyTimeoutMs = kDefaultBusyTimeoutMs);
    ~ProductDatabase();
    ProductDatabase(const ProductDatabase&) = delete;
    ProductDatabase& operator=(const ProductDatabase&) = delete;

    // Inserts or replaces the row of (identifier, version).
    void record(const InstalledProduct& product);
    // Removes one version's row, or every row of the identifier when version is empty.
    // Returns the number of rows removed.
    int remove(const std::string& identifier, const std::string& version = "");
    // Every read throws std::runtime_error when the database cannot be read (busy, damaged,
    // gone): an empty answer always means no rows.
    std::vector<InstalledProduct> installed(const std::string& identifier = "") const;
    std::optional<InstalledProduct> find(const std::string& identifier,
                                         const std::string& version) const;

  private:
    void exec(const char* sql);
    void open(const std::filesystem::path& file, int busyTimeoutMs);

    mutable std::mutex lock_;  // guards db_
    sqlite3* db_ = nullptr;
};

}  // namespace tolva::service
