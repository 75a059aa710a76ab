// Version: the four-part version of a product package (major.minor.patch.build), read from
// and written as dotted text. A plain value type; safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace CV {

class Version {
  public:
    Version() = default;
    Version(std::uint16_t major, std::uint16_t minor, std::uint16_t patch, std::uint16_t build)
        : major_(major), minor_(minor), patch_(patch), build_(build) {}
    // Reads dotted text: up to four parts are used, missing parts are 0, extra parts are
    // dropped. Each part counts its leading decimal digits (none gives 0); a value beyond
    // 65535 is held as 65535.
    explicit Version(std::string_view text);

    // Not named major()/minor(): glibc's <sys/sysmacros.h> defines macros of those names.
    std::uint16_t majorNumber() const { return major_; }
    std::uint16_t minorNumber() const { return minor_; }
    std::uint16_t patchNumber() const { return patch_; }
    std::uint16_t buildNumber() const { return build_; }

    // All four components, dotted ("2024.1.0.0").
    std::string toString() const;

    // Component by component, from the first.
    friend auto operator<=>(const Version&, const Version&) = default;
    friend bool operator==(const Version&, const Version&) = default;

  private:
    std::uint16_t major_ = 0;
    std::uint16_t minor_ = 0;
    std::uint16_t patch_ = 0;
    std::uint16_t build_ = 0;
};

}  // namespace CV
