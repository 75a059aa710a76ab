/*
 * Reads the host-detection configuration: a JSON document listing applications with per-platform
 * process names or path parts used to recognise them. load() reads the file at configPath() when
 * it exists and falls back to the built-in list on any failure, logging why. builtInDefault()
 * sends the embedded text through the same readers. The public deserialize methods wrap the
 * throwing readers and turn any exception into false, while load() calls readConfig directly so
 * the reason reaches the log.
 */
#include "deployment/host_detection_config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/logger.h"
#include "platform/known_folders.h"

namespace CV {
namespace {

// The built-in list. Linux process names stand where the host runs on Linux (the demo
// catalogue's viewer is a host a user can start); our own programs are listed so that they
// can be told apart from hosts and skipped.
constexpr const char* kDefaultJson = R"({
  "configurationType": "corvane.config.brax.host-detection",
  "configVersion": "1.1",
  "applications": [
    {"applicationIdentifier": "adobe.products.cc.aftereffects", "displayName": "Adobe After Effects",
     "macos": {"processName": "After Effects"}, "windows": {"processName": "AfterFX.exe"}},
    {"applicationIdentifier": "adobe.products.cc.premierepro", "displayName": "Adobe Premiere Pro",
     "macos": {"processPart": "Contents/MacOS/Adobe Premiere Pro"},
     "windows": {"processName": "Adobe Premiere Pro.exe"}},
    {"applicationIdentifier": "apple.products.video.motion", "displayName": "Apple Motion",
     "macos": {"processName": "Motion"}},
    {"applicationIdentifier": "apple.products.video.fcpx", "displayName": "Apple Final Cut Pro X",
     "macos": {"processName": "Final Cut Pro"}},
    {"applicationIdentifier": "avid.products.video.mediacomposer", "displayName": "Avid Media Composer",
     "macos": {"processName": "AvidMediaComposer"}, "windows": {"processName": "AvidMediaComposer.exe"}},
    {"applicationIdentifier": "fxhome.products.video.hitfilmpro", "displayName": "HitFilmPro",
     "macos": {"processName": "HitFilmPro"}, "windows": {"processName": "HitFilmPro.exe"}},
    {"applicationIdentifier": "blackmagic.products.davinci.resolve", "displayName": "BlackMagic DaVinci Resolve",
     "macos": {"processName": "Resolve"}, "windows": {"processName": "Resolve.exe"},
     "linux": {"processName": "resolve", "processPart": "/opt/resolve/bin/"}},
    {"applicationIdentifier": "grassvalley.products.video.edius", "displayName": "Grass Valley Edius",
     "windows": {"processName": "Edius.exe"}},
    {"applicationIdentifier": "magix.products.video.vegaspro", "displayName": "VEGAS Pro",
     "windows": {"processPart": "\\VEGAS Pro"}},
    {"applicationIdentifier": "com.tolva.demo-viewer", "displayName": "Tolva Viewer",
     "linux": {"processName": "tolva-viewer", "processPart": "/bin/tolva-viewer"}},
    {"applicationIdentifier": "corvane.service.brax", "displayName": "Brax Service",
     "macos": {"processName": "brax-service"}, "windows": {"processName": "brax-service.exe"},
     "linux": {"processName": "brax-service"}},
    {"applicationIdentifier": "tolva.app-manager", "displayName": "Tolva App",
     "macos": {"processName": "tolva-app"}, "windows": {"processName": "tolva-app.exe"},
     "linux": {"processName": "tolva-app"}},
    {"applicationIdentifier": "tolva.app-manager.helpers", "displayName": "Tolva App helpers",
     "linux": {"processName": "cva-uninstaller-helper"}}
  ]
})";

// A missing key yields an empty string, so an absent field and an empty one read the same.
std::string optionalString(const json::Value& obj, const char* key) {
    return json::find(obj, key) ? json::getString(obj, key) : std::string();
}

void readCommon(const json::Value& obj, HostApplicationPlatformPropsCommon& props) {
    if (!obj.IsObject())
        throw std::runtime_error("platform properties are not an object");
    props.processName = optionalString(obj, "processName");
    props.processPart = optionalString(obj, "processPart");
    // An entry needs at least one matcher: {"processName": ""} with no processPart throws, as does
    // an empty object.
    if (props.processName.empty() && props.processPart.empty())
        throw std::runtime_error("neither processName nor processPart");
}

// A missing platform key leaves out as it was; a present but unreadable one throws with the key's
// name, so one bad platform rejects the whole application.
template <typename Props>
void readPlatform(const json::Value& obj, const char* key, std::optional<Props>& out) {
    const json::Value* v = json::find(obj, key);
    if (!v)
        return;
    Props props;
    if (!props.deserialize(*v))
        throw std::runtime_error(std::string("unreadable \"") + key + "\" properties");
    out = std::move(props);
}

void readApplication(const json::Value& obj, HostApplicationProperties& app) {
    if (!obj.IsObject())
        throw std::runtime_error("application is not an object");
    // The identifier is required and must be non-empty; displayName may be absent.
    app.applicationIdentifier = json::getString(obj, "applicationIdentifier");
    if (app.applicationIdentifier.empty())
        throw std::runtime_error("empty applicationIdentifier");
    app.displayName = optionalString(obj, "displayName");
    readPlatform(obj, "macos", app.macos);
    readPlatform(obj, "windows", app.windows);
    readPlatform(obj, "linux", app.linux_);
}

// Reads a configuration, throwing the reason it does not read.
void readConfig(const json::Value& obj, HostDetectionConfig& config) {
    if (!obj.IsObject())
        throw std::runtime_error("configuration is not an object");
    // The type is checked before anything else is read, so a document of another kind fails
    // without touching configVersion or applications.
    const std::string type = json::getString(obj, "configurationType");
    if (type != HostDetectionConfig::kConfigurationType)
        throw std::runtime_error("Unexpected configurationType: " + type);
    config.configVersion = optionalString(obj, "configVersion");
    const json::Value& apps = json::getArray(obj, "applications");
    // The list is cleared only once the type and the array have been read; a later failing entry
    // leaves the entries before it in place, so a config is usable only when reading returned
    // true.
    config.applications.clear();
    // Entries keep the document's order; duplicate identifiers are kept as separate entries.
    for (const auto& a : apps.GetArray()) {
        HostApplicationProperties app;
        readApplication(a, app);
        config.applications.push_back(std::move(app));
    }
}

}  // namespace

bool HostApplicationPlatformPropsCommon::deserialize(const json::Value& obj) {
    try {
        readCommon(obj, *this);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The common fields must read first; bundleIdentifier is optional on top of them and empty when
// absent.
bool HostApplicationPropertiesMacos::deserialize(const json::Value& obj) {
    if (!HostApplicationPlatformPropsCommon::deserialize(obj))
        return false;
    try {
        bundleIdentifier = optionalString(obj, "bundleIdentifier");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool HostApplicationProperties::deserialize(const json::Value& obj) {
    try {
        readApplication(obj, *this);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Any failure, whether a wrong type, a missing array or a bad entry, gives false; the reason is
// dropped here.
bool HostDetectionConfig::deserialize(const json::Value& obj) {
    try {
        readConfig(obj, *this);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const char* HostDetectionConfig::defaultJson() {
    return kDefaultJson;
}

std::filesystem::path HostDetectionConfig::configPath() {
    return platform::KnownFolders::commonData() / "Corvane" / "Corvane Service" / "Configs" /
           "HostDetection.cfg";
}

// The embedded text has to read; if it does not, this throws kErrInvalidDefault rather than
// returning an empty list, and load() passes that throw on.
HostDetectionConfig HostDetectionConfig::builtInDefault() {
    HostDetectionConfig config;
    auto doc = json::tryParse(kDefaultJson);
    if (!doc || !config.deserialize(*doc))
        throw std::runtime_error(kErrInvalidDefault);
    return config;
}

HostDetectionConfig HostDetectionConfig::load() {
    LoggingComponent* log = Logger::instance().getComponent(kLogComponent);
    const std::filesystem::path path = configPath();
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked (ec set, exists false), goes
    // straight to the default without any log line.
    if (std::filesystem::exists(path, ec)) {
        log->info("Attempting to read HostDetection config at '" + path.string() + "'");
        try {
            // The whole file is read into memory and parsed in one piece.
            std::ifstream in(path, std::ios::binary);
            if (!in)
                throw std::runtime_error("cannot open the file");
            std::stringstream text;
            text << in.rdbuf();
            HostDetectionConfig config;
            // Calls readConfig rather than deserialize so that the exception's reason can be
            // logged below.
            readConfig(json::parse(text.str()), config);
            return config;
        } catch (const std::exception& e) {
            log->error("Error reading HostDetection config at '" + path.string() + "'");
            log->error(std::string("Reason: ") + e.what());
        }
    }
    // Reached both when no file exists and when the file failed to open or read; either way the
    // built-in list is returned.
    return builtInDefault();
}

}  // namespace CV
