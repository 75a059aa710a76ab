/*
 * Checks a package manifest's requirements against this machine. MachineFacts::probe reads the
 * machine once, evaluate compares the manifest's platform, hardware and manager-version criteria
 * with those facts and records each failed one in violations, and validate chains the two and
 * resolves its promise at once. Because evaluate takes every input as a parameter, it can run
 * against facts that were not probed.
 */
#include "deployment/requirements_validation.h"

#include <charconv>

#include "platform/current_process.h"
#include "platform/known_folders.h"
#include "platform/manifest_platform.h"
#include "platform/system_info_probe.h"

namespace CV {
namespace {

// A whole decimal number and nothing else; nothing for any other text.
std::optional<std::int64_t> parseWhole(const std::string& text) {
    // from_chars accepts a leading minus but no plus or spaces, and the ptr != end test rejects
    // trailing text: "16" gives 16, while "16GB" and " 16" give nothing.
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// The leading dotted numbers of a kernel release ("6.1.0-18-amd64" → 6.1.0).
Version kernelVersion(const std::string& release) {
    // Stops at the first character that is neither a digit nor a dot; text that starts with
    // anything else yields "", which reads as 0.0.0.0.
    std::string numbers;
    for (char c : release) {
        if ((c >= '0' && c <= '9') || c == '.')
            numbers += c;
        else
            break;
    }
    return Version(numbers);
}

}  // namespace

MachineFacts MachineFacts::probe() {
    MachineFacts facts;
    facts.hasCuda = platform::hasCudaDriver();
    // The shift by 30 rounds down to whole GiB: 17,000,000,000 bytes gives 15. hasMetal is not set
    // here and stays false.
    facts.memoryGb = static_cast<std::int32_t>(platform::physicalMemoryBytes() >> 30);
    const std::uint64_t free =
        platform::freeStorageBytes(platform::KnownFolders::productsDir(platform::isPrivileged()));
    // Decimal megabytes, rounded down: 2,500,000,000 free bytes gives 2500.
    facts.storageMb = static_cast<std::int64_t>(free / 1000 / 1000);
    const Version os = kernelVersion(platform::osVersionText());
    // The build part is forced to 0, so only the first three kernel numbers take part in platform
    // criteria.
    facts.osVersion = Version(os.majorNumber(), os.minorNumber(), os.patchNumber(), 0);
    return facts;
}

Version RequirementsValidation::managerVersion() {
    return Version(TOLVA_VERSION_MAJOR, TOLVA_VERSION_MINOR, TOLVA_VERSION_PATCH,
                   TOLVA_VERSION_BUILD);
}

RefPtr<Promise<RequirementsValidation>> RequirementsValidation::validate(
    const PackageManifest& manifest) {
    auto promise = makePromise<RequirementsValidation>();
    promise->resolve(evaluate(manifest, MachineFacts::probe(),
                              std::string(platform::manifestPlatformKey()), managerVersion()));
    return promise;
}

RequirementsValidation RequirementsValidation::evaluate(const PackageManifest& manifest,
                                                        const MachineFacts& facts,
                                                        const std::string& platformKey,
                                                        const Version& managerVersion) {
    RequirementsValidation r;
    r.hasCuda = facts.hasCuda;
    r.hasMetal = facts.hasMetal;
    r.memoryGb = facts.memoryGb;
    r.storageMb = facts.storageMb;
    r.osVersion = facts.osVersion;

    // "*" stands for no platform requirement. With no entry for this platform key, or an entry
    // whose text is exactly "*", the OS check is skipped.
    std::string criteriaText = "*";
    const auto& platforms = manifest.platformRequirements();
    if (auto it = platforms.find(platformKey); it != platforms.end())
        criteriaText = it->second.text();
    if (criteriaText != "*") {
        const VersionCriteria criteria(criteriaText);
        // A criterion that cannot be read counts as a violation too. It is recorded under the
        // platform key with its text.
        if (!criteria.isValid() || !criteria.matches(facts.osVersion))
            r.violations[platformKey] = criteriaText;
    }

    const auto& hardware = manifest.hardwareRequirements();
    // Any non-empty value demands CUDA. The violation text is kCudaNotFound, not the manifest's
    // value.
    if (auto it = hardware.find(kKeyCuda); it != hardware.end() && !it->second.empty()) {
        if (!facts.hasCuda)
            r.violations[kKeyCuda] = kCudaNotFound;
    }
    if (auto it = hardware.find(kKeyMemory); it != hardware.end()) {
        // A value that is not a whole number is ignored, not reported: "16" against 15 GiB is a
        // violation, "16GB" never is.
        if (auto need = parseWhole(it->second); need && *need > facts.memoryGb)
            r.violations[kKeyMemory] = it->second;
    }
    if (auto it = hardware.find(kKeyStorage); it != hardware.end()) {
        if (auto need = parseWhole(it->second); need && *need > facts.storageMb)
            r.violations[kKeyStorage] = it->second;
    }
    const VersionCriteria& reqs = manifest.braxReqs();
    // An empty braxReqs means no requirement. A non-empty but invalid one never matches, so it is
    // always reported.
    if (!reqs.text().empty() && !reqs.matches(managerVersion))
        r.violations[kKeyManagerVersion] = reqs.text();
    return r;
}

bool RequirementsValidation::serialize(json::Value& obj, json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    json::set(obj, "hasCuda", hasCuda, alloc);
    json::set(obj, "hasMetal", hasMetal, alloc);
    json::set(obj, "osVersion", osVersion.toString(), alloc);
    json::set(obj, "memory_gb", static_cast<int>(memoryGb), alloc);
    json::set(obj, "storage_mb", static_cast<std::int64_t>(storageMb), alloc);
    if (!violations.empty()) {
        json::Value v(rapidjson::kObjectType);
        for (const auto& [key, text] : violations)
            json::set(v, key, text, alloc);
        json::set(obj, "violations", std::move(v), alloc);
    }
    return true;
}

}  // namespace CV
