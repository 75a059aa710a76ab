// The version of the running build (2023.2.2.7 for this one), as self-update, the page's client
// state and the start banner tell it. A plain value; any thread.
//
// thisBuildVersion() is defined once for the program; a build that must report another
// version (the earlier program a demo update starts from) links its own definition, which
// takes the place of the library's.
#pragma once

#include <optional>
#include <string>

#include "foundation/json.h"

namespace CV {

struct AppVersion {
    int major = 0;
    int minor = 0;
    int bug = 0;
    int build = 0;

    // "2023.2.2.7"
    std::string dotted() const;
    // {"major", "minor", "bug", "build"} as numbers.
    void toJson(json::Value& obj, json::Allocator& alloc) const;
    // A record that holds all four as whole numbers; nothing otherwise.
    static std::optional<AppVersion> fromJson(const json::Value& obj);

    friend bool operator==(const AppVersion&, const AppVersion&) = default;
};

AppVersion thisBuildVersion();

}  // namespace CV
