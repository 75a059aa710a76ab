// Who and what this process is, as the service link reports it: the process id and the
// name of the operating-system user it runs as. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

std::int64_t currentProcessId();
// The login name of the effective user (the password database, else $USER, else the uid as
// decimal text). UTF-8.
std::string currentUserName();

}  // namespace platform
