/*
 * Builds the support package: copies selected log and dump files into a temporary working folder,
 * adds a product description and the system report, and packs the folder into a new ZIP file on
 * the desktop. Sources::resolve fixes where collection looks, as an ordered list of folders, each
 * with the subfolder label its files go under. collectLogs walks that list, filters names with
 * isCollectedLogName and copies each distinct file once. build ties the steps together, picks a
 * file name free for the current minute, and throws std::runtime_error when a step fails, leaving
 * the working folder to be removed by WorkingFolder's destructor.
 */
#include "app/support/support_package.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>

#include "app/support/build_info.h"
#include "app/support/system_report.h"
#include "foundation/json.h"
#include "foundation/logger.h"
#include "platform/known_folders.h"

namespace CV {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBrand = "Tolva";
constexpr const char* kProductName = "App Manager";
// Two levels make the version macros expand before being turned into text; with one level the
// result would be the macro names themselves.
#define TOLVA_SUPPORT_STR2(x) #x
#define TOLVA_SUPPORT_STR(x) TOLVA_SUPPORT_STR2(x)
constexpr const char* kVersionText = TOLVA_SUPPORT_STR(TOLVA_VERSION_MAJOR) "." TOLVA_SUPPORT_STR(
    TOLVA_VERSION_MINOR) "." TOLVA_SUPPORT_STR(TOLVA_VERSION_PATCH) "." TOLVA_SUPPORT_STR(TOLVA_VERSION_BUILD);
constexpr const char* kBuildNumber = TOLVA_SUPPORT_STR(TOLVA_VERSION_BUILD);
constexpr const char* kBuildNotes = "linux";

// The maker's earlier tools, each with a log folder under <local app data>/Corvane.
constexpr std::array<const char*, 8> kEarlierToolLogFolders = {
    "Corvane Application Manager/Logs", "Korrin Server 1.5/Logs", "Korrin Server 1.4/Logs",
    "Korrin Server 1.3/Logs",           "Korrin Server 1.2/Logs", "Corvane Sync/Logs",
    "Corvane Installer/Logs",           "Corvane Launcher/Logs"};
// Host application logs of the maker's extension, by exact name, in the temporary folder.
constexpr std::array<const char*, 2> kHostLogs = {"CEP9-AEFT.log", "CEP8-AEFT.log"};

// Name parts that mark settings, accounts, tokens and keys: such files stay out even when
// they are named like logs.
constexpr std::array<const char*, 9> kRefusedEndings = {".json", ".cfg",  ".pem", ".key", ".der",
                                                        ".p12",  "_save", ".db",  ".crt"};
constexpr std::array<const char*, 5> kRefusedWords = {"token", "secret", "password", "account",
                                                      "credential"};

// Bytes go through unsigned char because std::tolower is undefined for negative char values, which
// bytes of UTF-8 names can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The size check keeps the start offset from underflowing; a text shorter than end never matches.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// symlink_status does not follow links, so a link to a file is not regular here and is never
// copied; an error also counts as not regular.
bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Copies one regular file into folder (created); false when it is missing or not copied.
bool copyInto(const fs::path& file, const fs::path& folder) {
    if (!isRegularFile(file))
        return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A file of the same name already in folder is replaced; errors give false instead of
    // throwing, so one bad file does not stop the collection.
    return fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing, ec);
}

void writeText(const fs::path& file, const std::string& text) {
    // Unlike the collection, failing to create the folder or to write throws, since these files
    // are required parts of the package.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // flush() reports open and write failures alike, since a stream that failed to open fails
    // every later operation.
    if (!out.flush())
        throw std::runtime_error("Could not write " + file.filename().string());
}

// A folder of our own under the temporary folder, removed when the object goes.
class WorkingFolder {
  public:
    WorkingFolder() {
        // mkdtemp replaces the six X characters in place and creates the folder readable only by
        // its owner, so the pattern buffer becomes the folder's path.
        std::string pattern = (platform::KnownFolders::temp() / "tolva_report_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("Could not create a working folder");
        path_ = pattern;
    }
    ~WorkingFolder() {
        std::error_code ec;
        // Removal errors are ignored so the destructor never throws, including while build unwinds
        // from an exception.
        fs::remove_all(path_, ec);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Packs every regular file below root into a new ZIP file at target, deflated, named by its
// path relative to root. On failure nothing is left at target.
void writeZip(const fs::path& target, const fs::path& root) {
    int error = 0;
    // ZIP_EXCL makes opening fail when the target exists, so a file that appeared after build
    // chose the name is never overwritten.
    zip_t* zip = zip_open(target.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!zip) {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        const std::string why = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error("Could not create the package: " + why);
    }
    // zip_discard drops the archive without writing it, which is what keeps target absent on
    // failure.
    auto fail = [&](const std::string& why) {
        zip_discard(zip);
        throw std::runtime_error("Could not write the package: " + why);
    };
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        if (it->is_regular_file() && !it->is_symlink())
            files.push_back(it->path());
    // Sorting fixes the entry order, so the same folder always packs the same way.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string name = fs::relative(file, root).generic_string();
        // Offsets 0 and 0 take the whole file; libzip reads it only when zip_close writes the
        // archive.
        zip_source_t* source = zip_source_file(zip, file.c_str(), 0, 0);
        if (!source)
            fail(zip_strerror(zip));
        const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // On failure zip_file_add leaves the source with the caller, so it is freed here; on
            // success the archive owns it.
            zip_source_free(source);
            fail(zip_strerror(zip));
        }
        if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
            fail(zip_strerror(zip));
    }
    // zip_close is where the files are read and compressed, so most read errors surface here.
    if (zip_close(zip) != 0)
        fail(zip_strerror(zip));
}

}  // namespace

SupportPackageUploader::Sources SupportPackageUploader::Sources::resolve(
    const fs::path& appLogFolder) {
    using platform::KnownFolders;
    Sources s;
    s.currentLog = Logger::instance().defaultPath();
    // The earlier tools and the user-level service folder share this parent under local app data.
    const fs::path corvane = KnownFolders::localAppData() / "Corvane";
    s.logFolders.push_back({KnownFolders::commonData() / "Tolva" / "Logs", "common"});
    for (const char* tool : kEarlierToolLogFolders) {
        const fs::path folder = corvane / tool;
        // The label drops the trailing Logs: the files of "X/Logs" under that parent go to
        // logs/earlier-tools/X.
        s.logFolders.push_back(
            {folder, "earlier-tools/" + folder.parent_path().filename().string()});
    }
    s.logFolders.push_back({appLogFolder, "app-manager"});
    // The service keeps its logs and database in its data folder: the system-wide one, the
    // user's own, or the one the environment names.
    std::vector<fs::path> serviceFolders;
    const std::string overridden = platform::environment("TOLVA_SERVICE_DATA_DIR");
    // An empty variable adds no folder, and the system-wide service folder then takes the first
    // label.
    if (!overridden.empty())
        serviceFolders.emplace_back(overridden);
    serviceFolders.push_back(KnownFolders::commonData() / "Corvane" / ".service");
    serviceFolders.push_back(corvane / ".service");
    int n = 0;
    for (const auto& folder : serviceFolders) {
        // Labels follow position: the first folder gives "service", the second "service-2", the
        // third "service-3", matching the labels collectLogs gives the databases at the same
        // index, so a folder's logs and database share a subfolder.
        const std::string label = n++ == 0 ? "service" : "service-" + std::to_string(n);
        s.logFolders.push_back({folder / "logs", label});
        s.serviceDatabases.push_back(folder / "products.db");
    }
    s.logFolders.push_back({corvane / "Logs", "corvane"});
    s.tempFolder = KnownFolders::temp();
    s.desktop = KnownFolders::desktop();
    return s;
}

SupportPackageUploader::SupportPackageUploader(Sources sources, EventSink events)
    : sources_(std::move(sources)),
      events_(std::move(events)),
      log_(Logger::instance().getComponent(kLogComponent)) {}

void SupportPackageUploader::setReport(std::string message, std::string description,
                                       std::string email) {
    message_ = std::move(message);
    description_ = std::move(description);
    email_ = std::move(email);
}

std::string SupportPackageUploader::packageName(const std::tm& local) {
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 124 and tm_mon 1 give 2024 and 02;
    // the 64-byte buffer holds the prefix and all fields.
    std::snprintf(buf, sizeof buf, "%s_%d_%02d_%02d_%02d_%02d.zip", kPackagePrefix,
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min);
    return buf;
}

bool SupportPackageUploader::isCollectedLogName(const std::string& fileName) {
    const std::string name = lower(fileName);
    // The marker may sit anywhere in the name, so rotated names such as "app.log.1" pass this
    // check.
    if (name.find(".log") == std::string::npos && name.find(".dmp") == std::string::npos)
        return false;
    // Refusals come afterwards and win: "sync.log.json" has ".log" but ends in ".json", and
    // "token-refresh.log" holds "token", so neither is taken, while "Crash.DMP" is lowered and
    // taken.
    for (const char* end : kRefusedEndings)
        if (endsWith(name, end))
            return false;
    for (const char* word : kRefusedWords)
        if (name.find(word) != std::string::npos)
            return false;
    return true;
}

bool SupportPackageUploader::collectLogs(const fs::path& folder) {
    // The usage event fires at the start, whether or not anything is found.
    if (events_)
        events_(kCollectLogsEvent, kCollectLogsWord);
    std::error_code ec;
    fs::create_directories(folder, ec);

    std::set<fs::path> taken;  // a file reached through two folders goes in once
    auto take = [&](const fs::path& file, const std::string& label) {
        // Two paths to one file, such as one through a linked folder, give one canonical path, so
        // the file goes in once; when canonicalising fails the path as given is the key. A file is
        // marked taken before copying, so one that fails to copy is not tried again under another
        // label.
        const fs::path canonical = fs::weakly_canonical(file, ec);
        if (!taken.insert(ec ? file : canonical).second)
            return;
        if (copyInto(file, folder / label))
            LogLine(log_, kLogDebug) << "Collected " << file.string();
    };

    // The current log goes first, under logs/current.
    if (!sources_.currentLog.empty())
        take(sources_.currentLog, "current");
    for (const auto& [logFolder, label] : sources_.logFolders) {
        // A missing or unreadable folder is skipped; ec also makes the iterator below end quietly
        // instead of throwing.
        if (!fs::is_directory(logFolder, ec))
            continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(logFolder, ec))
            if (isCollectedLogName(entry.path().filename().string()))
                files.push_back(entry.path());
        // Sorted so that the copies are made in a fixed order.
        std::sort(files.begin(), files.end());
        for (const auto& file : files)
            take(file, label);
    }
    for (std::size_t i = 0; i < sources_.serviceDatabases.size(); ++i)
        if (isRegularFile(sources_.serviceDatabases[i]))
            take(sources_.serviceDatabases[i],
                 i == 0 ? "service" : "service-" + std::to_string(i + 1));
    if (fs::is_directory(sources_.tempFolder, ec)) {
        for (const auto& entry : fs::directory_iterator(sources_.tempFolder, ec)) {
            const std::string name = lower(entry.path().filename().string());
            // Besides the general filter, files in the temporary folder need both ".log" and the
            // host extension identifier, since that folder holds other programs' files.
            if (name.find(".log") != std::string::npos &&
                name.find(kHostExtensionId) != std::string::npos &&
                isCollectedLogName(entry.path().filename().string()))
                take(entry.path(), "temp");
        }
        // The two fixed host log names are tried as they are; copyInto skips missing ones, and one
        // already taken above is not copied again.
        for (const char* name : kHostLogs)
            take(sources_.tempFolder / name, "temp");
    }
    // True even when nothing was copied, because the folder was created above; false only when it
    // could not be created.
    return fs::is_directory(folder, ec);
}

std::string SupportPackageUploader::productInfoJson() const {
    // Builds an object with "product" (brand, name, version text) and "extendedBuildInfo" (build
    // number, notes, revision, build time and date from build_info).
    json::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    json::Value product(rapidjson::kObjectType);
    json::set(product, "brand", kBrand, a);
    json::set(product, "name", kProductName, a);
    json::set(product, "version", kVersionText, a);
    json::Value build(rapidjson::kObjectType);
    json::set(build, "buildNo", kBuildNumber, a);
    json::set(build, "notes", kBuildNotes, a);
    json::set(build, "commit", build_info::commit(), a);
    json::set(build, "buildTime", build_info::buildTime(), a);
    json::set(build, "buildDate", build_info::buildDate(), a);
    json::set(doc, "product", std::move(product), a);
    json::set(doc, "extendedBuildInfo", std::move(build), a);
    return json::write(doc);
}

fs::path SupportPackageUploader::build() {
    LogLine(log_, kLogInfo) << "Building the support package (" << kTitle << ")";
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // localtime_r fills local with the local time, which the package name uses instead of UTC.
    localtime_r(&now, &local);
    std::error_code ec;
    // Creating the folder first handles a desktop folder that does not exist yet; only a folder
    // still missing after that stops the build.
    fs::create_directories(sources_.desktop, ec);
    if (!fs::is_directory(sources_.desktop, ec))
        throw std::runtime_error("The desktop folder " + sources_.desktop.string() +
                                 " cannot be written");
    // A second package in the same minute keeps the first: it gets a number after the time.
    const std::string base = packageName(local);
    fs::path target = sources_.desktop / base;
    // Taken names are tried with _2 to _99 before ".zip": with "..._09_05.zip" taken the next is
    // "..._09_05_2.zip"; substr drops the four characters of ".zip".
    for (int n = 2; fs::exists(target, ec) && n < 100; ++n)
        target =
            sources_.desktop / (base.substr(0, base.size() - 4) + "_" + std::to_string(n) + ".zip");
    // When _99 is also taken the loop ends with it as target, and this check stops the build.
    if (fs::exists(target, ec))
        throw std::runtime_error("Too many packages of this minute on the desktop");

    // Everything is staged here first; the ZIP is written outside it on the desktop, so it
    // survives the folder's removal, while a failing step leaves only the working folder to clean
    // up.
    WorkingFolder work;
    writeText(work.path() / kProductInfoFile, productInfoJson());
    // Order: product info, logs, overview, then the system report, which may take longest because
    // it runs external programs.
    if (!collectLogs(work.path() / kLogsFolder))
        throw std::runtime_error("The logs could not be collected");
    writeText(work.path() / kSupportFolder / kOverviewFile,
              support::overviewJson(message_, description_, email_));
    writeText(work.path() / kSupportFolder / kSystemReportFile, support::systemReportText());
    writeZip(target, work.path());
    LogLine(log_, kLogInfo) << "Support package written: " << target.string();
    return target;
}

}  // namespace CV
