#include "app/support/build_info.h"

// Generated at build time from the repository's HEAD; a new revision rewrites it, which
// recompiles this file and so also renews the build date and time below.
#include "app/support/build_commit.h"

namespace CV::build_info {

const char* commit() {
    return TOLVA_BUILD_COMMIT;
}

const char* buildDate() {
    return __DATE__;
}

const char* buildTime() {
    return __TIME__;
}

}  // namespace CV::build_info
