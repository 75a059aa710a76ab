/*
 * Serves named feature switches from one JSON object, which starts as the built-in defaults. On
 * first access it is overlaid by the members of a JSON file. Both public reads take the lock and
 * call loadOnce first, so the file is read at most once in the service's life. File members
 * replace defaults of the same name and add new ones. An unreadable file, or one that is not an
 * object, leaves the defaults as they are.
 */
#include "resources/feature_flags.h"

#include <fstream>
#include <sstream>

#include "foundation/app_strings.h"
#include "foundation/interface_store.h"
#include "foundation/logger.h"
#include "platform/known_folders.h"

namespace CV {

json::Document FeatureFlagService::builtInDefaults() {
    return json::parse(R"({
        "serviceStatusBanner": true,
        "releaseNotesPanel": true,
        "libraryGridView": false
    })");
}

std::filesystem::path FeatureFlagService::defaultFile() {
    const AppStrings names;
    return platform::KnownFolders::roamingAppData() / names.companyFolder /
           names.applicationFolder / kFileName;
}

FeatureFlagService::FeatureFlagService(std::filesystem::path file, json::Document defaults)
    : FeatureFlagService(std::move(file), std::move(defaults), Logger::instance()) {}

FeatureFlagService::FeatureFlagService(std::filesystem::path file, json::Document defaults,
                                       Logger& logger)
    : file_(std::move(file)),
      flags_(std::move(defaults)),
      log_(logger.getComponent(kLogComponent)) {
    // Defaults that are not an object are replaced by an empty one, so the overlay and the lookups
    // always work on an object.
    if (!flags_.IsObject())
        flags_.SetObject();
}

void FeatureFlagService::loadOnce() {
    if (loaded_)
        return;
    // This is set before the file is read, so a missing or bad file is not tried again on later
    // calls.
    loaded_ = true;
    std::error_code ec;
    // An error while checking existence counts as no file, which is skipped without a log line.
    if (!std::filesystem::exists(file_, ec))
        return;
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    auto doc = json::tryParse(text.str(), &error);
    if (!doc || !doc->IsObject()) {
        LogLine(log_, kLogWarning)
            << "Ignoring " << file_.string() << ": "
            << (doc ? std::string("not a JSON object") : error) << "; the built-in flags apply";
        return;
    }
    auto& alloc = flags_.GetAllocator();
    for (const auto& member : doc->GetObject()) {
        // The value is deep-copied into flags_'s allocator, because doc is freed when this
        // function returns.
        json::Value value(member.value, alloc);
        json::set(flags_, std::string_view(member.name.GetString(), member.name.GetStringLength()),
                  std::move(value), alloc);
    }
}

void FeatureFlagService::flags(json::Value& out, json::Allocator& alloc) {
    std::lock_guard<std::mutex> guard(lock_);
    loadOnce();
    // The copy is deep and goes into the caller's allocator, so the result shares no memory with
    // flags_.
    out.CopyFrom(flags_, alloc);
}

bool FeatureFlagService::isEnabled(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    loadOnce();
    const json::Value* value = json::find(flags_, name);
    // Only a boolean true counts: a flag set to 1 or "true" in the file reads as disabled.
    return value && value->IsBool() && value->GetBool();
}

void registerFeatureFlagService(IInterfaceStore& store, std::filesystem::path file) {
    // The service is built only when the store first hands it out, from a copy of the captured
    // file path.
    store.add(makeRef<TInterfaceStoreItemLazy<IFeatureFlags, FeatureFlagService>>(
        [file = std::move(file)] { return new FeatureFlagService(file); }));
}

}  // namespace CV
