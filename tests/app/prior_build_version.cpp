// The version of tolva-app-prior: this build's, one build number earlier. Linked into that
// program in place of the library's definition, so the program is the manager as an earlier
// build, the starting point of a self-update test.
#include "app/selfupdate/build_version.h"

namespace CV {

AppVersion thisBuildVersion() {
    return {TOLVA_VERSION_MAJOR, TOLVA_VERSION_MINOR, TOLVA_VERSION_PATCH, TOLVA_VERSION_BUILD - 1};
}

}  // namespace CV
