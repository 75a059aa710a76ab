// CV::RequirementsValidation: the result of checking this machine against a package
// manifest's requirements (operating-system version under this platform's key, GPU compute
// driver, memory, free storage of the products folder, and this manager's own version).
// A value record: made by validate() on the calling thread, then copied to whoever waits on
// the promise. CV::MachineFacts is what the check compares with, read once per check.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "deployment/package_manifest.h"
#include "deployment/version.h"
#include "foundation/promise.h"
#include "foundation/ref_ptr.h"
#include "foundation/serializable.h"

namespace CV {

// The machine as the requirement check sees it.
struct MachineFacts {
    bool hasCuda = false;
    bool hasMetal = false;
    std::int32_t memoryGb = 0;   // installed memory in whole GiB (not the kernel's usable total)
    std::int64_t storageMb = 0;  // free storage in decimal MB
    Version osVersion;           // kernel release as a version; zeros when unknown

    // Reads this machine: free storage of the products folder's file system.
    static MachineFacts probe();
};

class RequirementsValidation : public Serializable {
  public:
    static constexpr const char* kKeyCuda = "cuda";
    static constexpr const char* kKeyMemory = "memory_gb";
    static constexpr const char* kKeyStorage = "storage_mb";
    static constexpr const char* kKeyManagerVersion = "tlapp_version_required";
    static constexpr const char* kCudaNotFound = "not-found";

    // This manager's version, which "braxReqs" criteria are matched against.
    static Version managerVersion();

    // Checks the manifest against this machine; the promise is resolved before it returns
    // (the check never fails as a whole).
    static RefPtr<Promise<RequirementsValidation>> validate(const PackageManifest& manifest);
    // The same check against given facts, with the platform key and manager version given.
    static RequirementsValidation evaluate(const PackageManifest& manifest,
                                           const MachineFacts& facts,
                                           const std::string& platformKey,
                                           const Version& managerVersion);

    // "hasCuda", "hasMetal", "osVersion", "memory_gb", "storage_mb", and "violations" only
    // when there is one.
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    bool hasCuda = false;
    bool hasMetal = false;
    std::int32_t memoryGb = 0;
    std::int64_t storageMb = 0;
    Version osVersion;
    std::map<std::string, std::string> violations;
};

}  // namespace CV
