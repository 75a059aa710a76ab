// The process that started this helper. The manager starts its helpers itself (posix_spawn,
// or pkexec, which runs the program in its own place), so the parent is the manager whose
// reports these are. Thread-safe.
#pragma once

#include <cstdint>

namespace tolva::helpers {

std::int64_t parentProcessId();

}  // namespace tolva::helpers
