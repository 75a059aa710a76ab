// Thread names shown to debuggers, `top -H` and /proc/<pid>/task/<tid>/comm. Stateless; any
// thread may name itself. The platform cuts names to its own limit (15 bytes here).
#pragma once

#include <string>

namespace platform {

// Names the calling thread; a name longer than the platform allows is cut.
void setCurrentThreadName(const std::string& name);

// The calling thread's name as the platform keeps it ("" when it cannot be read).
std::string currentThreadName();

}  // namespace platform
