// The id of the running process, as the service link reports it. Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

std::int64_t currentProcessId();

// Whether this process runs with administrator rights (effective uid 0 here).
bool isPrivileged();

}  // namespace platform
