/*
 * Returns the fixed platform key "linux"; the literal lives for the whole program.
 */
#include "platform/manifest_platform.h"

namespace platform {

std::string_view manifestPlatformKey() {
    return "linux";
}

}  // namespace platform
