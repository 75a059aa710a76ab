// The platform key of this build as package manifests spell it ("linux" here). Manifests
// name the platform a release is built for; a manifest that names none is taken to be for
// the platform the program runs on. Stateless; safe on any thread.
#pragma once

#include <string_view>

namespace platform {

std::string_view manifestPlatformKey();

}  // namespace platform
