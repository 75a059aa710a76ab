// AccountStore: the signed-in accounts the service holds, one per operating-system user,
// kept in a JSON file readable by the service's user alone (mode 0600). Tokens are never
// written to the log and never leave the service: the account records it returns carry the
// profile, the service name and the expiry, not the access, refresh or server token.
//
// Ownership: owned by BraxService. Thread-safe: one lock guards the file and the records.
#pragma once

#include <picojson.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tolva::service {

struct AccountProfile {
    std::string email;
    std::string fullName;
    std::string customerId;
    std::string companyName;
};

class AccountStore {
  public:
    // Tells who owns an access token (the identity provider sets it); nothing when unknown.
    using ProfileLookup =
        std::function<std::optional<AccountProfile>(const std::string& accessToken)>;

    explicit AccountStore(std::filesystem::path file);

    void setProfileLookup(ProfileLookup lookup);

    // Stores the tokens of a login and returns the account record.
    picojson::object login(const std::string& machineUser, const std::string& accessToken,
                           const std::string& refreshToken, const std::string& serviceName,
                           const std::string& expiryTime);
    // The account record; nothing when the user has no account.
    std::optional<picojson::object> get(const std::string& machineUser) const;
    // Marks a synchronisation and returns the record; nothing when there is no account.
    std::optional<picojson::object> refresh(const std::string& machineUser);
    bool logout(const std::string& machineUser);

  private:
    picojson::object load() const;                 // lock_ held
    void save(const picojson::object& all) const;  // lock_ held
    static picojson::object record(const std::string& machineUser, const picojson::object& stored);

    const std::filesystem::path file_;
    mutable std::mutex lock_;  // guards the file and lookup_
    ProfileLookup lookup_;
};

}  // namespace tolva::service
