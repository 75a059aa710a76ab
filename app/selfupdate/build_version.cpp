/*
 * Turns the four-part build version into dotted text and converts it to and from a JSON object.
 * thisBuildVersion builds the running version from the TOLVA_VERSION_* macros.
 */
#include "app/selfupdate/build_version.h"

#include <cmath>
#include <limits>

namespace CV {

std::string AppVersion::dotted() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(bug) + "." +
           std::to_string(build);
}

void AppVersion::toJson(json::Value& obj, json::Allocator& alloc) const {
    obj.SetObject();
    json::set(obj, "major", major, alloc);
    json::set(obj, "minor", minor, alloc);
    json::set(obj, "bug", bug, alloc);
    json::set(obj, "build", build, alloc);
}

std::optional<AppVersion> AppVersion::fromJson(const json::Value& obj) {
    if (!obj.IsObject())
        return std::nullopt;
    int parts[4];
    const char* names[4] = {"major", "minor", "bug", "build"};
    // Each of the four members must be a finite, whole number within int. For example, 2.0 is read
    // as 2, while 2.5, 3e10 or a missing member rejects the whole record.
    for (int i = 0; i < 4; ++i) {
        const auto member = obj.FindMember(names[i]);
        if (member == obj.MemberEnd() || !member->value.IsNumber())
            return std::nullopt;
        const double n = member->value.GetDouble();
        if (!std::isfinite(n) || n != std::floor(n) || n < std::numeric_limits<int>::min() ||
            n > std::numeric_limits<int>::max())
            return std::nullopt;
        parts[i] = static_cast<int>(n);
    }
    return AppVersion{parts[0], parts[1], parts[2], parts[3]};
}

// Weak, so that a program linking a definition of its own (an earlier build's version) wins.
[[gnu::weak]] AppVersion thisBuildVersion() {
    return {TOLVA_VERSION_MAJOR, TOLVA_VERSION_MINOR, TOLVA_VERSION_PATCH, TOLVA_VERSION_BUILD};
}

}  // namespace CV
