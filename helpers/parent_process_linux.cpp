/*
 * Returns getppid's value widened to 64 bits.
 */
#include <unistd.h>

#include "helpers/parent_process.h"

namespace tolva::helpers {

std::int64_t parentProcessId() {
    return static_cast<std::int64_t>(::getppid());
}

}  // namespace tolva::helpers
