/*
 * Keeps each machine user's sign-in in one JSON file keyed by user name. Every call takes the
 * store's lock, loads the whole file and reads or changes one entry; a change writes the whole
 * file back. Calls on one store object therefore never interleave. login builds the stored entry
 * from the tokens, the profile lookup and defaults. get and refresh return the token-free client
 * record, and logout removes the entry.
 */
#include "service/account_store.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "foundation/logger.h"
#include "service/durable_file.h"
#include "service/session_store.h"
#include "servicelink/bx_serializable.h"

namespace tolva::service {

namespace fs = std::filesystem;

namespace {

// Formats UTC time to the second as YYYY-MM-DDTHH:MM:SSZ; the 32-byte buffer holds its 20
// characters.
std::string nowText() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A missing key and a non-string value both read as an empty string.
std::string text(const picojson::object& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->second.is<std::string>() ? it->second.get<std::string>() : "";
}

}  // namespace

AccountStore::AccountStore(fs::path file) : file_(std::move(file)) {}

void AccountStore::setProfileLookup(ProfileLookup lookup) {
    std::lock_guard<std::mutex> guard(lock_);
    lookup_ = std::move(lookup);
}

picojson::object AccountStore::load() const {
    std::error_code ec;
    // symlink_status checks the path itself, so a dangling link counts as present rather than as
    // no store.
    if (!fs::exists(fs::symlink_status(file_, ec)))
        return {};
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream s;
    if (in)
        s << in.rdbuf();
    const std::string text = s.str();
    // An empty file that opened counts as a fresh store, not as damage.
    if (in && text.empty())
        return {};
    picojson::value v;
    // Only a top-level JSON object counts; an array or a parse error falls through to setting the
    // file aside.
    if (in && picojson::parse(v, text).empty() && v.is<picojson::object>())
        return v.get<picojson::object>();
    // What cannot be read may still hold other users' sign-ins: it is kept for a person to
    // look at, and the store starts afresh beside it instead of overwriting it.
    auto* log = CV::Logger::instance().getComponent("BraxService");
    const fs::path aside = setAside(file_, "unreadable");
    // Without a copy set aside, starting afresh would overwrite the file at the next save, so the
    // call throws instead.
    if (aside.empty())
        throw std::runtime_error("the account file " + file_.string() +
                                 " cannot be read nor set aside");
    CV::LogLine(log, CV::kLogError)
        << "The account file " << file_.string() << " cannot be read; kept as " << aside.string();
    return {};
}

void AccountStore::save(const picojson::object& all) const {
    // Owner-only from the first byte, so the tokens are never readable by others.
    writeFileDurably(file_, picojson::value(all).serialize(true));
}

picojson::object AccountStore::record(const std::string& machineUser,
                                      const picojson::object& stored) {
    // The tokens (access, refresh, server) stay in the store: the record goes to clients
    // (the manager's page, tolva-cli) that never need them. The expiry stays so the page
    // can tell when the sign-in runs out.
    picojson::object r;
    r["useracct_machineUSER"] = picojson::value(machineUser);
    r["useracct_email"] = picojson::value(text(stored, "email"));
    r["useracct_fullname"] = picojson::value(text(stored, "fullname"));
    r["useracct_cid"] = picojson::value(text(stored, "cid"));
    r["useracct_companyname"] = picojson::value(text(stored, "companyname"));
    r["useracct_servertokexp"] = picojson::value(text(stored, "expiry_time"));
    r["useracct_server"] = picojson::value(text(stored, "service_name"));
    r["useracct_lastserversync_datetime"] = picojson::value(text(stored, "lastsync"));
    r["useracct_agreements_accepted_at"] = picojson::value(text(stored, "agreements_accepted_at"));
    r["useracct_is_legacy_subscriber"] = picojson::value("false");
    return r;
}

picojson::object AccountStore::login(const std::string& machineUser, const std::string& accessToken,
                                     const std::string& refreshToken,
                                     const std::string& serviceName,
                                     const std::string& expiryTime) {
    std::lock_guard<std::mutex> guard(lock_);
    picojson::object all = load();
    // The entry is rebuilt from scratch, so this user's earlier fields, such as the customer id,
    // are replaced.
    picojson::object a;
    AccountProfile profile;
    if (lookup_) {
        if (auto p = lookup_(accessToken))
            profile = *p;
    }
    if (profile.email.empty())
        profile.email = machineUser + "@localhost";
    if (profile.fullName.empty())
        profile.fullName = machineUser;
    a["access_token"] = picojson::value(accessToken);
    a["refresh_token"] = picojson::value(refreshToken);
    a["service_name"] = picojson::value(serviceName);
    a["expiry_time"] = picojson::value(expiryTime);
    a["email"] = picojson::value(profile.email);
    a["fullname"] = picojson::value(profile.fullName);
    // Without a customer id from the lookup a random one is made; the server token is new at every
    // login.
    a["cid"] = picojson::value(profile.customerId.empty() ? SessionStore::randomHex(8)
                                                          : profile.customerId);
    a["companyname"] = picojson::value(profile.companyName);
    a["servertoken"] = picojson::value(SessionStore::randomHex(16));
    a["lastsync"] = picojson::value(nowText());
    // Both times are set to now at each login.
    a["agreements_accepted_at"] = picojson::value(nowText());
    all[machineUser] = picojson::value(a);
    save(all);
    // The record is built from the entry just saved, so the caller sees what the file now holds.
    return record(machineUser, a);
}

std::optional<picojson::object> AccountStore::get(const std::string& machineUser) const {
    std::lock_guard<std::mutex> guard(lock_);
    const picojson::object all = load();
    const auto it = all.find(machineUser);
    // A missing user or a non-object entry reads as signed out.
    if (it == all.end() || !it->second.is<picojson::object>())
        return std::nullopt;
    return record(machineUser, it->second.get<picojson::object>());
}

std::optional<picojson::object> AccountStore::refresh(const std::string& machineUser) {
    std::lock_guard<std::mutex> guard(lock_);
    picojson::object all = load();
    const auto it = all.find(machineUser);
    if (it == all.end() || !it->second.is<picojson::object>())
        return std::nullopt;
    picojson::object a = it->second.get<picojson::object>();
    // Only the sync time changes; the tokens and expiry are kept, and the whole file is rewritten.
    a["lastsync"] = picojson::value(nowText());
    all[machineUser] = picojson::value(a);
    save(all);
    return record(machineUser, a);
}

bool AccountStore::logout(const std::string& machineUser) {
    std::lock_guard<std::mutex> guard(lock_);
    picojson::object all = load();
    // Nothing is written when the user had no entry, and false tells the caller so.
    if (all.erase(machineUser) == 0)
        return false;
    save(all);
    return true;
}

}  // namespace tolva::service
