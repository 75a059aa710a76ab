/*
 * Keeps the list of installed products in one SQLite table whose rows are keyed by identifier and
 * version. The constructor opens the file, sets the journal and sync modes, creates the table if
 * needed and runs an integrity check. This way a broken file fails at once with NotADatabase.
 * record, remove and installed each prepare one statement under lock_ and finalise it through the
 * Stmt holder. find is built on installed.
 */
#include "service/product_database.h"

#include <memory>
#include <stdexcept>

namespace tolva::service {

namespace {

struct StmtFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

// Any prepare failure throws with SQLite's message for the connection.
Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("products.db: ") + sqlite3_errmsg(db));
    return Stmt(s);
}

void bind(sqlite3_stmt* s, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the statement.
    sqlite3_bind_text(s, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column(sqlite3_stmt* s, int index) {
    const unsigned char* t = sqlite3_column_text(s, index);
    // A NULL column comes back as "".
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Column positions follow the SELECT lists in installed.
InstalledProduct readRow(sqlite3_stmt* s) {
    InstalledProduct p;
    p.identifier = column(s, 0);
    p.version = column(s, 1);
    p.installPath = column(s, 2);
    p.manifestUuid = column(s, 3);
    p.installedAt = sqlite3_column_int64(s, 4);
    return p;
}

}  // namespace

ProductDatabase::ProductDatabase(const std::filesystem::path& file, int busyTimeoutMs) {
    try {
        open(file, busyTimeoutMs);
    } catch (...) {
        // A throwing constructor never runs the destructor, so the handle is closed here.
        // sqlite3_open_v2 can leave a handle even when it fails.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

void ProductDatabase::open(const std::filesystem::path& file, int busyTimeoutMs) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        throw std::runtime_error("cannot open " + file.string() + ": " + why);
    }
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    // WAL lets readers on other connections continue while a write is in progress.
    // synchronous=FULL syncs at each commit.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec(
        "CREATE TABLE IF NOT EXISTS installed_products ("
        " identifier TEXT NOT NULL, version TEXT NOT NULL, install_path TEXT NOT NULL,"
        " manifest_uuid TEXT NOT NULL DEFAULT '', installed_at INTEGER NOT NULL,"
        " PRIMARY KEY (identifier, version))");
    // A file damaged inside (not only in its header) shows here rather than as rows that
    // quietly go missing later.
    Stmt check = prepare(db_, "PRAGMA quick_check");
    const int rc = sqlite3_step(check.get());
    // quick_check returns a single row "ok" for a sound file; any other first row names the
    // damage.
    if (rc == SQLITE_ROW && column(check.get(), 0) != "ok")
        throw NotADatabase("products.db: damaged: " + column(check.get(), 0));
    if (rc != SQLITE_ROW) {
        const std::string why = std::string("products.db: ") + sqlite3_errmsg(db_);
        // The mask keeps the primary result code, so extended codes for a non-database or corrupt
        // file are also mapped to NotADatabase.
        if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT)
            throw NotADatabase(why);
        throw std::runtime_error(why);
    }
}

ProductDatabase::~ProductDatabase() {
    sqlite3_close(db_);
}

void ProductDatabase::exec(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // SQLite's own message is preferred; the generic text for the code is used when none was
        // given.
        const std::string why = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT)
            throw NotADatabase("products.db: " + why);
        throw std::runtime_error("products.db: " + why);
    }
}

void ProductDatabase::record(const InstalledProduct& product) {
    std::lock_guard<std::mutex> guard(lock_);
    // The (identifier, version) primary key makes OR REPLACE overwrite the earlier row of the same
    // pair.
    Stmt s = prepare(db_,
                     "INSERT OR REPLACE INTO installed_products"
                     " (identifier, version, install_path, manifest_uuid, installed_at)"
                     " VALUES (?1, ?2, ?3, ?4, ?5)");
    bind(s.get(), 1, product.identifier);
    bind(s.get(), 2, product.version);
    bind(s.get(), 3, product.installPath);
    bind(s.get(), 4, product.manifestUuid);
    sqlite3_bind_int64(s.get(), 5, product.installedAt);
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        throw std::runtime_error(std::string("products.db: ") + sqlite3_errmsg(db_));
}

int ProductDatabase::remove(const std::string& identifier, const std::string& version) {
    std::lock_guard<std::mutex> guard(lock_);
    Stmt s =
        prepare(db_, version.empty()
                         ? "DELETE FROM installed_products WHERE identifier = ?1"
                         : "DELETE FROM installed_products WHERE identifier = ?1 AND version = ?2");
    bind(s.get(), 1, identifier);
    if (!version.empty())
        bind(s.get(), 2, version);
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        throw std::runtime_error(std::string("products.db: ") + sqlite3_errmsg(db_));
    // Read while lock_ is still held, so the count belongs to this DELETE.
    return sqlite3_changes(db_);
}

std::vector<InstalledProduct> ProductDatabase::installed(const std::string& identifier) const {
    std::lock_guard<std::mutex> guard(lock_);
    Stmt s = prepare(db_, identifier.empty()
                              ? "SELECT identifier, version, install_path, manifest_uuid,"
                                " installed_at FROM installed_products ORDER BY identifier, version"
                              : "SELECT identifier, version, install_path, manifest_uuid,"
                                " installed_at FROM installed_products WHERE identifier = ?1"
                                " ORDER BY version");
    if (!identifier.empty())
        bind(s.get(), 1, identifier);
    std::vector<InstalledProduct> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        out.push_back(readRow(s.get()));
    // A step that ends with anything other than SQLITE_DONE throws, so a partial list is never
    // returned.
    if (rc != SQLITE_DONE)
        throw std::runtime_error(std::string("products.db: cannot read: ") + sqlite3_errmsg(db_));
    return out;
}

std::optional<InstalledProduct> ProductDatabase::find(const std::string& identifier,
                                                      const std::string& version) const {
    // find takes no lock itself; installed does. This keeps the non-recursive lock_ from being
    // locked twice by the same thread.
    for (auto& p : installed(identifier))
        if (p.version == version)
            return p;
    return std::nullopt;
}

}  // namespace tolva::service
