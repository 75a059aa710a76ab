// Package manifests: the description of one release of one product package (identity,
// version, payload, the versions it updates, requirements, host applications and content
// variations) as the service sends it in JSON. PackageManifest, PackageVariationManifest
// and HostApplication are plain value records: whoever reads one owns it; a record is used by
// one thread at a time, distinct records on any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment/version.h"
#include "deployment/version_criteria.h"
#include "foundation/serializable.h"

namespace CV {

// A host application the package plugs into. Written with its "tag"; inside a manifest's
// "supportedHosts" the member name is the tag.
class HostApplication : public Serializable, public Deserializable {
  public:
    HostApplication() = default;
    HostApplication(std::string tag, std::string displayName, std::string helpUrl,
                    VersionCriteria versionCriteria);

    // "tag", "displayName", "helpUrl", "versionCriteria".
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;
    // Reads "tag" (when present) and the other three members; false on a mistyped member.
    bool deserialize(const json::Value& obj) override;
    // Reads the three members under the given tag, as "supportedHosts" holds them. Throws
    // json::JsonError on a mistyped member.
    void read(std::string tag, const json::Value& obj);

    const std::string& tag() const { return tag_; }
    const std::string& displayName() const { return displayName_; }
    const std::string& helpUrl() const { return helpUrl_; }
    const VersionCriteria& versionCriteria() const { return versionCriteria_; }
    void setTag(std::string v) { tag_ = std::move(v); }
    void setDisplayName(std::string v) { displayName_ = std::move(v); }
    void setHelpUrl(std::string v) { helpUrl_ = std::move(v); }
    void setVersionCriteria(VersionCriteria v) { versionCriteria_ = std::move(v); }

    friend bool operator==(const HostApplication& a, const HostApplication& b) {
        return a.tag_ == b.tag_ && a.displayName_ == b.displayName_ && a.helpUrl_ == b.helpUrl_ &&
               a.versionCriteria_ == b.versionCriteria_;
    }

  private:
    std::string tag_;
    std::string displayName_;
    std::string helpUrl_;
    VersionCriteria versionCriteria_;
};

// The release's payload file. The size travels as a decimal string.
struct PackagePayload {
    std::string filename;
    std::string md5hash;
    std::uint64_t filesize = 0;
    friend bool operator==(const PackagePayload&, const PackagePayload&) = default;
};

class PackageVariationManifest;

class PackageManifest : public Deserializable, public Serializable {
  public:
    using BuildTime = std::chrono::sys_seconds;
    // Variations by name; each is owned by its manifest and copied with it.
    using VariationMap = std::map<std::string, std::unique_ptr<PackageVariationManifest>>;

    static constexpr const char* kDefaultReleaseType = "full";
    static constexpr const char* kDefaultAuthor = "Tolva";
    // The platforms a manifest may name; any other value reads as "".
    static constexpr const char* kPlatforms[] = {"macos", "windows", "linux", "android"};
    static constexpr const char* kNameMissingError = "Package name must be set before serializing";

    // Platform defaults to the one this build runs on; release type "full", author "Tolva".
    PackageManifest();
    PackageManifest(const PackageManifest& other);
    PackageManifest(PackageManifest&& other) noexcept;
    PackageManifest& operator=(const PackageManifest& other);
    PackageManifest& operator=(PackageManifest&& other) noexcept;
    ~PackageManifest() override;

    // Reads the manifest. False when "name" is missing or not a package identifier, or at the
    // first member of the wrong type; the record is then left as it was. Other members are
    // optional: an absent one keeps its default. The manifest format version ("manifestSpec") is
    // looked for as "manifestSpect" and not kept.
    bool deserialize(const json::Value& obj) override;
    // Writes every member in a fixed order ("buildDate" only when set). Throws
    // std::runtime_error(kNameMissingError) when the name is empty.
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;
    // The short form: "name", "uuid", "releaseType", "description", "version", "buildDate"
    // (when set) and "releaseNotes".
    bool serializeSummary(json::Value& obj, json::Allocator& alloc) const;

    // "^[a-z0-9-]+(\.[a-z0-9-]+)+$": two or more dot-separated parts of lower-case letters,
    // digits and hyphens.
    static bool isValidIdentifier(std::string_view name);
    // The lower-cased platform when it is one of kPlatforms, else "".
    static std::string normalizePlatform(std::string_view platform);
    // "%Y-%m-%dT%H:%M:%SZ" in UTC; nothing when the text is not exactly that form or not a
    // real date and time.
    static std::optional<BuildTime> parseBuildDate(std::string_view text);
    static std::string formatBuildDate(BuildTime time);

    const std::string& name() const { return name_; }
    const std::string& uuid() const { return uuid_; }
    const std::string& manifestSpec() const { return manifestSpec_; }
    const std::string& releaseType() const { return releaseType_; }
    const Version& version() const { return version_; }
    const std::string& description() const { return description_; }
    const std::string& author() const { return author_; }
    const std::string& platform() const { return platform_; }
    const VariationMap& contentVariations() const { return contentVariations_; }
    // The variation of that name, or nullptr.
    const PackageVariationManifest* contentVariation(const std::string& name) const;
    const PackagePayload& payload() const { return payload_; }
    const std::optional<BuildTime>& buildDate() const { return buildDate_; }
    const VersionCriteria& updateVersionCriteria() const { return updateVersionCriteria_; }
    const VersionCriteria& paidUpgradeVersionCriteria() const {
        return paidUpgradeVersionCriteria_;
    }
    const VersionCriteria& braxReqs() const { return braxReqs_; }
    const std::map<std::string, std::string>& releaseNotes() const { return releaseNotes_; }
    const std::map<std::string, std::string>& hardwareRequirements() const {
        return hardwareRequirements_;
    }
    const std::map<std::string, VersionCriteria>& platformRequirements() const {
        return platformRequirements_;
    }
    const std::map<std::string, HostApplication>& supportedHosts() const { return supportedHosts_; }
    const std::map<std::string, VersionCriteria>& dependencies() const { return dependencies_; }
    const std::set<std::string>& keywords() const { return keywords_; }
    const std::vector<std::string>& contentStreams() const { return contentStreams_; }
    bool lockToContentStreams() const { return lockToContentStreams_; }
    const std::vector<std::pair<std::string, VersionCriteria>>& replacesContent() const {
        return replacesContent_;
    }

    void setName(std::string v) { name_ = std::move(v); }
    void setUuid(std::string v) { uuid_ = std::move(v); }
    void setManifestSpec(std::string v) { manifestSpec_ = std::move(v); }
    void setReleaseType(std::string v) { releaseType_ = std::move(v); }
    void setVersion(Version v) { version_ = v; }
    void setDescription(std::string v) { description_ = std::move(v); }
    void setAuthor(std::string v) { author_ = std::move(v); }
    void setPlatform(std::string v) { platform_ = std::move(v); }
    void setContentVariation(const std::string& name, const PackageVariationManifest& variation);
    void removeContentVariation(const std::string& name);
    void setPayload(PackagePayload v) { payload_ = std::move(v); }
    void setBuildDate(std::optional<BuildTime> v) { buildDate_ = v; }
    void setUpdateVersionCriteria(VersionCriteria v) { updateVersionCriteria_ = std::move(v); }
    void setPaidUpgradeVersionCriteria(VersionCriteria v) {
        paidUpgradeVersionCriteria_ = std::move(v);
    }
    void setBraxReqs(VersionCriteria v) { braxReqs_ = std::move(v); }
    void setReleaseNotes(std::map<std::string, std::string> v) { releaseNotes_ = std::move(v); }
    void setHardwareRequirements(std::map<std::string, std::string> v) {
        hardwareRequirements_ = std::move(v);
    }
    void setPlatformRequirements(std::map<std::string, VersionCriteria> v) {
        platformRequirements_ = std::move(v);
    }
    // Stores the host under its tag.
    void addSupportedHost(HostApplication host);
    void setDependencies(std::map<std::string, VersionCriteria> v) { dependencies_ = std::move(v); }
    void setKeywords(std::set<std::string> v) { keywords_ = std::move(v); }
    void setContentStreams(std::vector<std::string> v) { contentStreams_ = std::move(v); }
    void setLockToContentStreams(bool v) { lockToContentStreams_ = v; }
    void setReplacesContent(std::vector<std::pair<std::string, VersionCriteria>> v) {
        replacesContent_ = std::move(v);
    }

    // Every member, variations compared by content.
    friend bool operator==(const PackageManifest& a, const PackageManifest& b);

  protected:
    // Reads the members into this record, throwing json::JsonError (or std::runtime_error
    // for a bad name, size or date) at the first failure.
    void readMembers(const json::Value& obj);
    void writeMembers(json::Value& obj, json::Allocator& alloc) const;

  private:
    std::string name_;
    std::string uuid_;
    std::string manifestSpec_;
    std::string releaseType_ = kDefaultReleaseType;
    Version version_;
    std::string description_;
    std::string author_ = kDefaultAuthor;
    std::string platform_;
    VariationMap contentVariations_;
    PackagePayload payload_;
    std::optional<BuildTime> buildDate_;
    VersionCriteria updateVersionCriteria_;
    VersionCriteria paidUpgradeVersionCriteria_;
    VersionCriteria braxReqs_;
    std::map<std::string, std::string> releaseNotes_;
    std::map<std::string, std::string> hardwareRequirements_;
    std::map<std::string, VersionCriteria> platformRequirements_;
    std::map<std::string, HostApplication> supportedHosts_;
    std::map<std::string, VersionCriteria> dependencies_;
    std::set<std::string> keywords_;
    std::vector<std::string> contentStreams_;
    bool lockToContentStreams_ = false;
    std::vector<std::pair<std::string, VersionCriteria>> replacesContent_;
};

// One content variation of a package: a manifest of its own plus its rank among the
// variations, written after the manifest's members.
class PackageVariationManifest : public PackageManifest {
  public:
    PackageVariationManifest() = default;

    bool deserialize(const json::Value& obj) override;
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    double contentRank() const { return contentRank_; }
    void setContentRank(double v) { contentRank_ = v; }

    friend bool operator==(const PackageVariationManifest& a, const PackageVariationManifest& b);

  private:
    friend class PackageManifest;  // reads the variations it holds
    // The manifest's members, then "contentRank"; throws as readMembers does.
    void readAll(const json::Value& obj);

    double contentRank_ = 0;
};

}  // namespace CV
