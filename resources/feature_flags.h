// Feature flags: named switches of the interface, read by the page through GET
// /kr_api/featureFlags. CV::IFeatureFlags is the service interface kept in the interface
// store (foundation/interface_store.h); CV::FeatureFlagService is its implementation: the
// built-in defaults overlaid by the members of a JSON object file in the roaming data folder,
// "$XDG_CONFIG_HOME/Tolva/App Manager/featureFlags.json". The file is read once, on first
// use; a file that is not a JSON object is ignored with a log line (the defaults stay), a
// missing one silently.
//
// Ownership: the interface store owns the service it created (registerFeatureFlagService);
// the API root's "featureFlags" part only looks it up per request. Threads: any; the first
// read happens once under the service's lock.
#pragma once

#include <filesystem>
#include <mutex>

#include "foundation/json.h"

namespace CV {

class IInterfaceStore;
class Logger;
class LoggingComponent;

class IFeatureFlags {
  public:
    virtual ~IFeatureFlags() = default;
    // The flags as one JSON object {name: value}.
    virtual void flags(json::Value& out, json::Allocator& alloc) = 0;
    // Whether the flag is true (false when unknown or not a boolean).
    virtual bool isEnabled(const std::string& name) = 0;
};

class FeatureFlagService : public IFeatureFlags {
  public:
    static constexpr const char* kFileName = "featureFlags.json";
    static constexpr const char* kLogComponent = "FeatureFlags";

    // The flags every build starts with.
    static json::Document builtInDefaults();
    // <roaming app data>/Tolva/App Manager/featureFlags.json
    static std::filesystem::path defaultFile();

    explicit FeatureFlagService(std::filesystem::path file = defaultFile(),
                                json::Document defaults = builtInDefaults());
    FeatureFlagService(std::filesystem::path file, json::Document defaults, Logger& logger);

    void flags(json::Value& out, json::Allocator& alloc) override;
    bool isEnabled(const std::string& name) override;

  private:
    void loadOnce();  // with lock_ held

    const std::filesystem::path file_;
    std::mutex lock_;  // guards flags_, loaded_
    json::Document flags_;
    bool loaded_ = false;
    LoggingComponent* log_;
};

// Registers a FeatureFlagService (made on first use) as the store's IFeatureFlags, unless
// the store already has one.
void registerFeatureFlagService(IInterfaceStore& store,
                                std::filesystem::path file = FeatureFlagService::defaultFile());

}  // namespace CV
