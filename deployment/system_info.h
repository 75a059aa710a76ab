// CV::SystemInfo: the description of this machine that goes into support information.
// A value record; fill() reads the machine on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/serializable.h"

namespace CV {

class SystemInfo : public Serializable {
  public:
    static constexpr const char* kPlatform = "linux";
    static constexpr const char* kUnknownModel = "Generic PC";
    static constexpr const char* kUnknownOs = "Mystery OS";

    // Reads this machine; values it cannot learn get the fallbacks above (or 0).
    void fill();

    // "platform", "os", "machineModel", "numCpus", "memory", "cpuName".
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    std::uint32_t numCpus = 0;
    std::uint64_t memory = 0;  // bytes
    std::string machineModel;
    std::string os;
    std::string platform = kPlatform;
    std::string cpuName;
};

}  // namespace CV
