#include "platform/open_with_default_handler.h"

#include "platform/process.h"

namespace platform {

bool openWithDefaultHandler(const std::string& target, std::string* error) {
    // A target starting with '-' would be read as an option of the opener.
    if (target.empty() || target[0] == '-') {
        if (error)
            *error = "not a link: " + target;
        return false;
    }
    return spawnDetached({"xdg-open", target}, error) > 0;
}

}  // namespace platform
