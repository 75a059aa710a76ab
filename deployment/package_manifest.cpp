/*
 * Reads and writes package manifests and their content variations as JSON. Each reader fills a
 * freshly constructed object and moves it into *this only after every member has read, so a failed
 * deserialize() logs the error and leaves the object unchanged. The anonymous-namespace helpers
 * check types and throw on bad input; those exceptions are caught only in the deserialize()
 * methods. PackageVariationManifest reuses PackageManifest's readMembers/writeMembers and adds
 * contentRank. PackageManifest owns its variations through unique_ptr, so copying and equality
 * handle them one by one.
 */
#include "deployment/package_manifest.h"

#include <cstdio>
#include <stdexcept>
#include <tuple>

#include "foundation/logger.h"
#include "platform/manifest_platform.h"

namespace CV {
namespace {

using json::JsonError;

// Only ASCII A–Z are changed; other bytes, including UTF-8 sequences, pass through untouched.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

// Uses the stored length rather than a terminator, so embedded NUL characters are kept.
std::string textOf(const json::Value& v) {
    return std::string(v.GetString(), v.GetStringLength());
}

[[noreturn]] void badType(std::string_view key) {
    throw JsonError("Bad type for member: " + std::string(key));
}

// Optional members: absent leaves the field alone, a wrong type throws.
void readString(const json::Value& obj, std::string_view key, std::string& out) {
    if (json::find(obj, key))
        out = json::getString(obj, key);
}

void readCriteria(const json::Value& obj, std::string_view key, VersionCriteria& out) {
    if (json::find(obj, key))
        out = VersionCriteria(json::getString(obj, key));
}

// An object whose every member holds a string.
template <typename T, typename Convert>
void readStringMap(const json::Value& obj, std::string_view key, std::map<std::string, T>& out,
                   Convert convert) {
    // A missing key returns early and leaves out as it was. The result is built apart from out, so
    // a non-string member throws before out changes. When names repeat, insert_or_assign lets the
    // last one win.
    if (!json::find(obj, key))
        return;
    const json::Value& o = json::getObject(obj, key);
    std::map<std::string, T> result;
    for (auto it = o.MemberBegin(); it != o.MemberEnd(); ++it) {
        if (!it->value.IsString())
            badType(key);
        result.insert_or_assign(textOf(it->name), convert(textOf(it->value)));
    }
    out = std::move(result);
}

// This helper has no presence check; its callers test json::find first.
std::vector<std::string> readStringArray(const json::Value& obj, std::string_view key) {
    const json::Value& a = json::getArray(obj, key);
    std::vector<std::string> result;
    result.reserve(a.Size());
    for (const auto& v : a.GetArray()) {
        if (!v.IsString())
            badType(key);
        result.push_back(textOf(v));
    }
    return result;
}

// A byte count written as decimal digits only.
std::uint64_t parseFileSize(const std::string& text) {
    // Only plain digits are accepted, so an empty string, a sign, spaces or a decimal point all
    // throw. In the overflow check, "18446744073709551615" passes at its last digit because
    // 1844674407370955161 is not greater than (UINT64_MAX-5)/10. "18446744073709551616" throws
    // because (UINT64_MAX-6)/10 is 1844674407370955160.
    if (text.empty())
        throw std::runtime_error("Bad payload file size: " + text);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            throw std::runtime_error("Bad payload file size: " + text);
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            throw std::runtime_error("Bad payload file size: " + text);
        value = value * 10 + digit;
    }
    return value;
}

// Writes each value's text(); platformRequirements and dependencies use it.
template <typename Map>
json::Value criteriaObject(const Map& map, json::Allocator& alloc) {
    json::Value o(rapidjson::kObjectType);
    for (const auto& [k, v] : map)
        json::set(o, k, v.text(), alloc);
    return o;
}

json::Value textObject(const std::map<std::string, std::string>& map, json::Allocator& alloc) {
    json::Value o(rapidjson::kObjectType);
    for (const auto& [k, v] : map)
        json::set(o, k, v, alloc);
    return o;
}

// Accepts any range of strings: for the keyword set the output comes in sorted order, for
// contentStreams in stored order.
json::Value textArray(const auto& items, json::Allocator& alloc) {
    json::Value a(rapidjson::kArrayType);
    for (const std::string& s : items)
        a.PushBack(json::text(s, alloc), alloc);
    return a;
}

LoggingComponent* manifestLog() {
    return Logger::instance().getComponent("PackageManifest");
}

}  // namespace

// ---- HostApplication ----

HostApplication::HostApplication(std::string tag, std::string displayName, std::string helpUrl,
                                 VersionCriteria versionCriteria)
    : tag_(std::move(tag)),
      displayName_(std::move(displayName)),
      helpUrl_(std::move(helpUrl)),
      versionCriteria_(std::move(versionCriteria)) {}

// Writes the tag as well, even though writeMembers also uses the tag as the key of each host.
bool HostApplication::serialize(json::Value& obj, json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    json::set(obj, "tag", tag_, alloc);
    json::set(obj, "displayName", displayName_, alloc);
    json::set(obj, "helpUrl", helpUrl_, alloc);
    json::set(obj, "versionCriteria", versionCriteria_.text(), alloc);
    return true;
}

// The tag comes from the caller (the member name under "supportedHosts"), and any "tag" member
// inside obj is ignored here. Fields that are absent take the defaults of a fresh HostApplication,
// not this object's current values.
void HostApplication::read(std::string tag, const json::Value& obj) {
    if (!obj.IsObject())
        throw JsonError("Bad type for host application: " + tag);
    HostApplication fresh;
    fresh.tag_ = std::move(tag);
    readString(obj, "displayName", fresh.displayName_);
    readString(obj, "helpUrl", fresh.helpUrl_);
    readCriteria(obj, "versionCriteria", fresh.versionCriteria_);
    *this = std::move(fresh);
}

// Here the tag is read from obj's own "tag" member; if it is absent, the tag is empty.
bool HostApplication::deserialize(const json::Value& obj) {
    try {
        std::string tag;
        readString(obj, "tag", tag);
        read(std::move(tag), obj);
        return true;
    } catch (const std::exception& e) {
        manifestLog()->error(std::string("Error reading host application: ") + e.what());
        return false;
    }
}

// ---- PackageManifest ----

PackageManifest::PackageManifest() : platform_(platform::manifestPlatformKey()) {}
PackageManifest::~PackageManifest() = default;
PackageManifest::PackageManifest(PackageManifest&& other) noexcept = default;
PackageManifest& PackageManifest::operator=(PackageManifest&& other) noexcept = default;

// A member-wise copy is written out because contentVariations_ holds unique_ptr: each variation is
// deep-copied. A new field must be added here and to the tuple in operator==.
PackageManifest::PackageManifest(const PackageManifest& other)
    : name_(other.name_),
      uuid_(other.uuid_),
      manifestSpec_(other.manifestSpec_),
      releaseType_(other.releaseType_),
      version_(other.version_),
      description_(other.description_),
      author_(other.author_),
      platform_(other.platform_),
      payload_(other.payload_),
      buildDate_(other.buildDate_),
      updateVersionCriteria_(other.updateVersionCriteria_),
      paidUpgradeVersionCriteria_(other.paidUpgradeVersionCriteria_),
      braxReqs_(other.braxReqs_),
      releaseNotes_(other.releaseNotes_),
      hardwareRequirements_(other.hardwareRequirements_),
      platformRequirements_(other.platformRequirements_),
      supportedHosts_(other.supportedHosts_),
      dependencies_(other.dependencies_),
      keywords_(other.keywords_),
      contentStreams_(other.contentStreams_),
      lockToContentStreams_(other.lockToContentStreams_),
      replacesContent_(other.replacesContent_) {
    for (const auto& [k, v] : other.contentVariations_)
        contentVariations_.emplace(k, std::make_unique<PackageVariationManifest>(*v));
}

// The full copy is made before anything is assigned, so an exception while copying leaves *this
// unchanged.
PackageManifest& PackageManifest::operator=(const PackageManifest& other) {
    if (this != &other) {
        PackageManifest copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Both maps are ordered and have the same size, so walking them side by side pairs their entries.
// Variations are compared by name and by the value they point to, not by pointer.
bool operator==(const PackageManifest& a, const PackageManifest& b) {
    auto fields = [](const PackageManifest& m) {
        return std::tie(m.name_, m.uuid_, m.manifestSpec_, m.releaseType_, m.version_,
                        m.description_, m.author_, m.platform_, m.payload_, m.buildDate_,
                        m.updateVersionCriteria_, m.paidUpgradeVersionCriteria_, m.braxReqs_,
                        m.releaseNotes_, m.hardwareRequirements_, m.platformRequirements_,
                        m.supportedHosts_, m.dependencies_, m.keywords_, m.contentStreams_,
                        m.lockToContentStreams_, m.replacesContent_);
    };
    if (fields(a) != fields(b))
        return false;
    if (a.contentVariations_.size() != b.contentVariations_.size())
        return false;
    for (auto ia = a.contentVariations_.begin(), ib = b.contentVariations_.begin();
         ia != a.contentVariations_.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !(*ia->second == *ib->second))
            return false;
    }
    return true;
}

// The returned pointer is owned by the manifest. It becomes invalid once that name is replaced or
// removed, or the manifest is assigned or destroyed.
const PackageVariationManifest* PackageManifest::contentVariation(const std::string& name) const {
    auto it = contentVariations_.find(name);
    return it == contentVariations_.end() ? nullptr : it->second.get();
}

// Stores its own copy and replaces any variation already under that name.
void PackageManifest::setContentVariation(const std::string& name,
                                          const PackageVariationManifest& variation) {
    contentVariations_.insert_or_assign(name,
                                        std::make_unique<PackageVariationManifest>(variation));
}

void PackageManifest::removeContentVariation(const std::string& name) {
    contentVariations_.erase(name);
}

// Hosts are keyed by tag, so a second host with the same tag replaces the first.
void PackageManifest::addSupportedHost(HostApplication host) {
    std::string tag = host.tag();
    supportedHosts_.insert_or_assign(std::move(tag), std::move(host));
}

// Parts are separated by dots and may hold only a–z, 0–9 and '-'; every part must be non-empty and
// there must be at least two. So "com.example" passes, while "com", ".com", "com." and "com..x"
// fail, as does the empty string. Capitals fail here, but readMembers lowercases the name first.
bool PackageManifest::isValidIdentifier(std::string_view name) {
    std::size_t parts = 0;
    std::size_t partLength = 0;
    for (char c : name) {
        if (c == '.') {
            if (partLength == 0)
                return false;
            ++parts;
            partLength = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            ++partLength;
        } else {
            return false;
        }
    }
    if (partLength == 0)
        return false;
    // parts counts dots, so parts + 1 is the number of parts.
    return parts + 1 >= 2;
}

// The match ignores case. An unknown platform yields "", not an error.
std::string PackageManifest::normalizePlatform(std::string_view platform) {
    std::string lower = lowerCase(platform);
    for (const char* p : kPlatforms)
        if (lower == p)
            return lower;
    return {};
}

std::optional<PackageManifest::BuildTime> PackageManifest::parseBuildDate(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SSZ
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    // The length and shape check guarantees that num() reads only digits and at most four of them.
    if (t.size() != kShape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool ok = kShape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == kShape[i];
        if (!ok)
            return std::nullopt;
    }
    auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    using namespace std::chrono;
    year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                       day(static_cast<unsigned>(num(8, 2)))};
    int h = num(11, 2), m = num(14, 2), s = num(17, 2);
    // ymd.ok() rejects day 31 in a 30-day month and month 13; hour 24 and second 60 are rejected
    // as well.
    if (!ymd.ok() || h > 23 || m > 59 || s > 59)
        return std::nullopt;
    return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
}

std::string PackageManifest::formatBuildDate(BuildTime time) {
    using namespace std::chrono;
    // Flooring to days keeps hms between 0 and 24 hours even for times before the epoch. The
    // output has the shape parseBuildDate accepts, and any fraction of a second is dropped.
    sys_days day = floor<days>(time);
    year_month_day ymd(day);
    hh_mm_ss hms(time - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

void PackageManifest::readMembers(const json::Value& obj) {
    // The name is read without a presence check and lowercased before validation, so "Com.Example"
    // is stored as "com.example".
    name_ = lowerCase(json::getString(obj, "name"));
    if (!isValidIdentifier(name_))
        throw std::runtime_error("Invalid package name: " + name_);

    if (json::find(obj, "version"))
        version_ = Version(json::getString(obj, "version"));
    readString(obj, "uuid", uuid_);
    // The manifest format version is not used when reading: it is type-checked under the name
    // the readers of manifests have always used, "manifestSpect", and dropped. The writer
    // emits "manifestSpec".
    if (json::find(obj, "manifestSpect"))
        (void)json::getString(obj, "manifestSpect");
    readString(obj, "releaseType", releaseType_);
    readString(obj, "description", description_);
    readString(obj, "author", author_);
    // When "platform" is absent, the fresh manifest keeps the running platform's key from the
    // constructor. An unrecognised value is stored as "".
    if (json::find(obj, "platform"))
        platform_ = normalizePlatform(json::getString(obj, "platform"));

    if (json::find(obj, "contentVariations")) {
        const json::Value& o = json::getObject(obj, "contentVariations");
        VariationMap variations;
        for (auto it = o.MemberBegin(); it != o.MemberEnd(); ++it) {
            auto variation = std::make_unique<PackageVariationManifest>();
            // readAll throws instead of logging, so one bad variation fails the whole manifest.
            // Each variation goes through readMembers itself, so it needs its own valid "name".
            variation->readAll(it->value);
            variations.insert_or_assign(textOf(it->name), std::move(variation));
        }
        contentVariations_ = std::move(variations);
    }

    if (json::find(obj, "payload")) {
        const json::Value& p = json::getObject(obj, "payload");
        readString(p, "filename", payload_.filename);
        readString(p, "md5hash", payload_.md5hash);
        // The file size is a JSON string of decimal digits, not a number, matching what
        // writeMembers emits.
        if (json::find(p, "filesize"))
            payload_.filesize = parseFileSize(json::getString(p, "filesize"));
    }

    if (json::find(obj, "buildDate")) {
        std::string text = json::getString(obj, "buildDate");
        buildDate_ = parseBuildDate(text);
        // A build date that is present but malformed is an error, not ignored.
        if (!buildDate_)
            throw std::runtime_error("Bad build date: " + text);
    }
    readCriteria(obj, "updateVersionCriteria", updateVersionCriteria_);
    readCriteria(obj, "paidUpgradeVersionCriteria", paidUpgradeVersionCriteria_);
    readCriteria(obj, "braxReqs", braxReqs_);
    auto asText = [](std::string s) { return s; };
    auto asCriteria = [](const std::string& s) { return VersionCriteria(s); };
    readStringMap(obj, "releaseNotes", releaseNotes_, asText);
    readStringMap(obj, "hardwareRequirements", hardwareRequirements_, asText);
    readStringMap(obj, "platformRequirements", platformRequirements_, asCriteria);

    if (json::find(obj, "supportedHosts")) {
        const json::Value& o = json::getObject(obj, "supportedHosts");
        std::map<std::string, HostApplication> hosts;
        for (auto it = o.MemberBegin(); it != o.MemberEnd(); ++it) {
            HostApplication host;
            // Each host's tag is its member name under "supportedHosts".
            host.read(textOf(it->name), it->value);
            hosts.insert_or_assign(host.tag(), std::move(host));
        }
        supportedHosts_ = std::move(hosts);
    }

    readStringMap(obj, "dependencies", dependencies_, asCriteria);
    if (json::find(obj, "keywords")) {
        auto words = readStringArray(obj, "keywords");
        // Duplicate keywords collapse and their order is lost.
        keywords_ = std::set<std::string>(words.begin(), words.end());
    }
    if (json::find(obj, "contentStreams"))
        contentStreams_ = readStringArray(obj, "contentStreams");
    if (json::find(obj, "lockToContentStreams"))
        lockToContentStreams_ = json::getBool(obj, "lockToContentStreams");

    if (json::find(obj, "replacesContent")) {
        const json::Value& a = json::getArray(obj, "replacesContent");
        std::vector<std::pair<std::string, VersionCriteria>> replaces;
        for (const auto& entry : a.GetArray()) {
            // Each entry must be a two-element array of strings, an identifier followed by
            // criteria text. Order and duplicates are kept.
            if (!entry.IsArray() || entry.Size() != 2 || !entry[0].IsString() ||
                !entry[1].IsString())
                badType("replacesContent");
            replaces.emplace_back(textOf(entry[0]), VersionCriteria(textOf(entry[1])));
        }
        replacesContent_ = std::move(replaces);
    }
}

// Because a default-constructed object is filled, members absent from obj get default values, not
// the values *this held before.
bool PackageManifest::deserialize(const json::Value& obj) {
    try {
        PackageManifest fresh;
        fresh.readMembers(obj);
        *this = std::move(fresh);
        return true;
    } catch (const std::exception& e) {
        manifestLog()->error(std::string("Error reading package manifest: ") + e.what());
        return false;
    }
}

void PackageManifest::writeMembers(json::Value& obj, json::Allocator& alloc) const {
    // An empty name throws before obj is touched. serialize() does not catch this, so the
    // exception reaches its caller.
    if (name_.empty())
        throw std::runtime_error(kNameMissingError);
    if (!obj.IsObject())
        obj.SetObject();
    json::set(obj, "name", name_, alloc);
    json::set(obj, "uuid", uuid_, alloc);
    json::set(obj, "manifestSpec", manifestSpec_, alloc);
    json::set(obj, "releaseType", releaseType_, alloc);
    json::set(obj, "version", version_.toString(), alloc);
    json::set(obj, "description", description_, alloc);
    json::set(obj, "author", author_, alloc);
    // Every member is written, empty ones included; only buildDate is left out when it is unset.
    json::set(obj, "platform", platform_, alloc);

    json::Value variations(rapidjson::kObjectType);
    for (const auto& [k, v] : contentVariations_) {
        json::Value one(rapidjson::kObjectType);
        v->serialize(one, alloc);
        json::set(variations, k, std::move(one), alloc);
    }
    json::set(obj, "contentVariations", std::move(variations), alloc);

    json::Value payload(rapidjson::kObjectType);
    json::set(payload, "filename", payload_.filename, alloc);
    json::set(payload, "md5hash", payload_.md5hash, alloc);
    json::set(payload, "filesize", std::to_string(payload_.filesize), alloc);
    json::set(obj, "payload", std::move(payload), alloc);

    if (buildDate_)
        json::set(obj, "buildDate", formatBuildDate(*buildDate_), alloc);
    json::set(obj, "updateVersionCriteria", updateVersionCriteria_.text(), alloc);
    json::set(obj, "paidUpgradeVersionCriteria", paidUpgradeVersionCriteria_.text(), alloc);
    json::set(obj, "braxReqs", braxReqs_.text(), alloc);
    json::set(obj, "releaseNotes", textObject(releaseNotes_, alloc), alloc);
    json::set(obj, "hardwareRequirements", textObject(hardwareRequirements_, alloc), alloc);
    json::set(obj, "platformRequirements", criteriaObject(platformRequirements_, alloc), alloc);

    json::Value hosts(rapidjson::kObjectType);
    for (const auto& [tag, host] : supportedHosts_) {
        json::Value one(rapidjson::kObjectType);
        host.serialize(one, alloc);
        json::set(hosts, tag, std::move(one), alloc);
    }
    json::set(obj, "supportedHosts", std::move(hosts), alloc);

    json::set(obj, "dependencies", criteriaObject(dependencies_, alloc), alloc);
    json::set(obj, "keywords", textArray(keywords_, alloc), alloc);
    json::set(obj, "contentStreams", textArray(contentStreams_, alloc), alloc);
    json::set(obj, "lockToContentStreams", lockToContentStreams_, alloc);

    json::Value replaces(rapidjson::kArrayType);
    for (const auto& [id, criteria] : replacesContent_) {
        json::Value pair(rapidjson::kArrayType);
        pair.PushBack(json::text(id, alloc), alloc);
        pair.PushBack(json::text(criteria.text(), alloc), alloc);
        // In rapidjson, PushBack moves the value, so pair is left null after this call.
        replaces.PushBack(pair, alloc);
    }
    json::set(obj, "replacesContent", std::move(replaces), alloc);
}

bool PackageManifest::serialize(json::Value& obj, json::Allocator& alloc) const {
    writeMembers(obj, alloc);
    return true;
}

// The summary holds a few identifying fields plus release notes, and is written even when the name
// is empty.
bool PackageManifest::serializeSummary(json::Value& obj, json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    json::set(obj, "name", name_, alloc);
    json::set(obj, "uuid", uuid_, alloc);
    json::set(obj, "releaseType", releaseType_, alloc);
    json::set(obj, "description", description_, alloc);
    json::set(obj, "version", version_.toString(), alloc);
    if (buildDate_)
        json::set(obj, "buildDate", formatBuildDate(*buildDate_), alloc);
    json::set(obj, "releaseNotes", textObject(releaseNotes_, alloc), alloc);
    return true;
}

// ---- PackageVariationManifest ----

bool PackageVariationManifest::deserialize(const json::Value& obj) {
    // Uses the same fill-then-move pattern as PackageManifest::deserialize, so failure leaves
    // *this unchanged.
    try {
        PackageVariationManifest fresh;
        fresh.readAll(obj);
        *this = std::move(fresh);
        return true;
    } catch (const std::exception& e) {
        manifestLog()->error(std::string("Error reading package variation: ") + e.what());
        return false;
    }
}

void PackageVariationManifest::readAll(const json::Value& obj) {
    readMembers(obj);
    // When contentRank is absent, the rank keeps its default.
    if (json::find(obj, "contentRank"))
        contentRank_ = json::getNumber(obj, "contentRank");
}

bool PackageVariationManifest::serialize(json::Value& obj, json::Allocator& alloc) const {
    writeMembers(obj, alloc);
    json::set(obj, "contentRank", contentRank_, alloc);
    return true;
}

bool operator==(const PackageVariationManifest& a, const PackageVariationManifest& b) {
    // Compares the base fields, including any variations nested in this variation, and then the
    // rank.
    return static_cast<const PackageManifest&>(a) == static_cast<const PackageManifest&>(b) &&
           a.contentRank_ == b.contentRank_;
}

}  // namespace CV
