/*
 * Answers the process id from getpid, and privilege as an effective uid of 0.
 */
#include <unistd.h>

#include "platform/current_process.h"

namespace platform {

std::int64_t currentProcessId() {
    return static_cast<std::int64_t>(::getpid());
}

}  // namespace platform

namespace platform {

bool isPrivileged() {
    return ::geteuid() == 0;
}

}  // namespace platform
