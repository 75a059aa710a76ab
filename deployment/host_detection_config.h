// CV::HostDetectionConfig: which running processes belong to which host application, so
// that the interface can ask the user to close them before an install. Read from
// "<common data>/Corvane/Corvane Service/Configs/HostDetection.cfg" when that file exists
// and reads, else from the built-in default. Value records; load() runs on the caller's
// thread and logs through the "HostDetection" component.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/serializable.h"

namespace CV {

// "processName" (the executable's name) and "processPart" (part of its path); reading
// succeeds when at least one is not empty.
class HostApplicationPlatformPropsCommon : public Deserializable {
  public:
    bool deserialize(const json::Value& obj) override;
    std::string processName;
    std::string processPart;
};

class HostApplicationPropertiesMacos : public HostApplicationPlatformPropsCommon {
  public:
    bool deserialize(const json::Value& obj) override;
    std::string bundleIdentifier;
};
class HostApplicationPropertiesWindows : public HostApplicationPlatformPropsCommon {};
class HostApplicationPropertiesLinux : public HostApplicationPlatformPropsCommon {};

class HostApplicationProperties : public Deserializable {
  public:
    // "applicationIdentifier" is required and not empty; the platform objects are optional
    // but must read when present.
    bool deserialize(const json::Value& obj) override;
    std::string applicationIdentifier;
    std::string displayName;
    std::optional<HostApplicationPropertiesMacos> macos;
    std::optional<HostApplicationPropertiesWindows> windows;
    std::optional<HostApplicationPropertiesLinux> linux_;
};

class HostDetectionConfig : public Deserializable {
  public:
    static constexpr const char* kConfigurationType = "corvane.config.brax.host-detection";
    static constexpr const char* kLogComponent = "HostDetection";
    static constexpr const char* kErrInvalidDefault = "Invalid default host detection json";

    // "configurationType" must equal kConfigurationType; "applications" is required.
    bool deserialize(const json::Value& obj) override;

    // The configuration file's path under the common data folder.
    static std::filesystem::path configPath();
    // The file's configuration when it exists and reads, else the built-in default (with the
    // reason logged). Throws kErrInvalidDefault only if the default itself does not read.
    static HostDetectionConfig load();
    static HostDetectionConfig builtInDefault();
    // The built-in default as JSON text.
    static const char* defaultJson();

    std::string configVersion;
    std::vector<HostApplicationProperties> applications;
};

}  // namespace CV
