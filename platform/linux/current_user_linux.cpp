/*
 * Gives the process id and the effective user's name, trying the password database, then $USER,
 * then the uid.
 */
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "platform/current_user.h"
#include "platform/known_folders.h"

namespace platform {

std::int64_t currentProcessId() {
    return static_cast<std::int64_t>(::getpid());
}

std::string currentUserName() {
    const uid_t uid = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 when no size is set, hence the 16384-byte fallback.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name) {
        return found->pw_name;
    }
    std::string user = environment("USER");
    // For example, uid 1000 with no database entry and no $USER gives "1000".
    return user.empty() ? std::to_string(uid) : user;
}

}  // namespace platform
