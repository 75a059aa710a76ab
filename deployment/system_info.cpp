/*
 * Fills SystemInfo from the platform probes and writes it as a JSON object. fill must run before
 * serialize for the fields to hold this machine's data.
 */
#include "deployment/system_info.h"

#include "platform/system_info_probe.h"

namespace CV {

void SystemInfo::fill() {
    cpuName = platform::cpuName();
    memory = platform::physicalMemoryBytes();
    const std::string name = platform::osName();
    const std::string kernel = platform::osVersionText();
    // If both are empty the result is kUnknownOs, and a name alone is used as is. With a kernel,
    // the name defaults to "Linux", for example "Linux - kernel: 6.1.0".
    if (name.empty() && kernel.empty())
        os = kUnknownOs;
    else if (kernel.empty())
        os = name;
    else
        os = (name.empty() ? std::string("Linux") : name) + " - kernel: " + kernel;
    machineModel = platform::machineModel();
    if (machineModel.empty())
        machineModel = kUnknownModel;
    numCpus = platform::cpuCount();
    platform = kPlatform;
}

bool SystemInfo::serialize(json::Value& obj, json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    json::set(obj, "platform", platform, alloc);
    json::set(obj, "os", os, alloc);
    json::set(obj, "machineModel", machineModel, alloc);
    json::set(obj, "numCpus", static_cast<std::int64_t>(numCpus), alloc);
    json::set(obj, "memory", static_cast<std::uint64_t>(memory), alloc);
    json::set(obj, "cpuName", cpuName, alloc);
    return true;
}

}  // namespace CV
