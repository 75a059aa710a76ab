/*
 * Serves catalogue media files from a folder reported by a background service, falling back to an
 * image built into the program's content. handleGet reads and checks the query on the calling
 * thread, then queues a job on the default pool that finds the folder, looks up the file and sends
 * it. The shared State caches the canonical media folder under its own lock and stays alive while
 * jobs hold it. Each candidate file is resolved to its real path and must lie inside that folder.
 */
#include "resources/media_resource.h"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <utility>

#include "foundation/job_manager.h"
#include "foundation/json.h"
#include "foundation/logger.h"
#include "foundation/url.h"
#include "korrin/kr_wrap.h"
#include "resources/file_sender.h"
#include "servicelink/brax_service_client.h"

namespace CV {

namespace fs = std::filesystem;

struct MediaResource::State {
    RefPtr<KR_2_2::KrWrap> content;
    FolderQuery folderQuery;
    LoggingComponent* log = nullptr;
    std::mutex lock;                 // guards folder
    std::optional<fs::path> folder;  // the media folder once known (canonical)

    // The media folder: the one remembered while it still exists, else asked for afresh.
    std::optional<fs::path> mediaFolder() {
        std::error_code ec;
        {
            std::lock_guard<std::mutex> guard(lock);
            // The cached folder is checked again on every call, so a folder removed since then is
            // asked for afresh.
            if (folder && fs::is_directory(*folder, ec))
                return folder;
        }
        // The query runs without the lock, so a slow service call does not block other lookups.
        // Two concurrent misses may both ask, and the later result is kept.
        const std::optional<fs::path> asked = folderQuery();
        if (!asked)
            return std::nullopt;
        // The folder is kept in canonical form because inside compares it, component by component,
        // with canonical candidate paths.
        fs::path real = fs::canonical(*asked, ec);
        if (ec || !fs::is_directory(real, ec)) {
            LogLine(log, kLogWarning) << "No media folder at " << asked->string();
            return std::nullopt;
        }
        std::lock_guard<std::mutex> guard(lock);
        folder = real;
        return folder;
    }
};

namespace {

// The file types the catalogue's media come in, in the order they are looked for.
constexpr std::array<const char*, 4> kMediaExtensions = {"svg", "png", "jpg", "gif"};

struct MediaQuery {
    std::string name;
    std::string category;
    std::string mediaType = MediaResource::kDefaultMediaType;
};

// Reads the query; false when a known parameter's value is refused.
bool readQuery(std::string_view query, MediaQuery& out) {
    bool seenName = false, seenCategory = false, seenType = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        const std::string key = Url::percentDecode(pair.substr(0, eq));
        const std::string value =
            eq == std::string_view::npos ? std::string() : Url::percentDecode(pair.substr(eq + 1));
        std::string* target = nullptr;
        bool* seen = nullptr;
        if (key == "name") {
            target = &out.name;
            seen = &seenName;
        } else if (key == "category") {
            target = &out.category;
            seen = &seenCategory;
        } else if (key == "mediaType") {
            target = &out.mediaType;
            seen = &seenType;
        } else {
            continue;
        }
        // Every occurrence is checked, the first one counts.
        if (!MediaResource::isSafeValue(value))
            return false;
        // For example, "name=&name=cat" leaves the name empty, because the empty first occurrence
        // already marks it as seen. "name=dog&name=.." is refused, because every value is checked.
        // Unknown keys are skipped without any check.
        if (!*seen && !value.empty())
            *target = value;
        *seen = true;
    }
    return true;
}

enum class Found { kFile, kNone, kOutside };

// Whether candidate is a regular file whose real path lies inside folder (canonical); the
// real path in out.
Found inside(const fs::path& folder, const fs::path& candidate, fs::path& out) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec)))
        return Found::kNone;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec)
        return Found::kNone;  // a dangling link, or a folder on the way that is not one
    // For example, with folder /m, the real path /m/cat/a.png is inside. Both /m itself and
    // /other/a.png are outside, since the whole folder must be a prefix and something must follow
    // it.
    const auto [f, r] = std::mismatch(folder.begin(), folder.end(), real.begin(), real.end());
    if (f != folder.end() || r == real.end())
        return Found::kOutside;
    if (!fs::is_regular_file(real, ec))
        return Found::kNone;
    out = real;
    return Found::kFile;
}

// The media file for the query inside folder, as described in the header.
Found findMedia(const fs::path& folder, const MediaQuery& q, fs::path& out) {
    // For example, name "cat" with mediaType "icon" tries cat/icon.svg, cat/icon.png, cat/icon.jpg
    // and cat/icon.gif, then cat-thumbnail.jpg. A candidate that leads outside the folder stops
    // the search at once.
    for (const char* ext : kMediaExtensions) {
        const Found f = inside(folder, folder / q.name / (q.mediaType + "." + ext), out);
        if (f != Found::kNone)
            return f;
    }
    return inside(folder, folder / (q.name + "-thumbnail.jpg"), out);
}

HandlerStatus sendDefaultImage(const RefPtr<KR_2_2::KrWrap>& content, MessageWriter& writer) {
    if (!content)
        return kStatusNotFound;
    KR_2_2::KrWrapManifest::ItemInfo info;
    const auto item = content->find(MediaResource::kDefaultImage, info);
    if (!item)
        return kStatusNotFound;
    // The type comes from the default image's own name; image/png is used only when that name has
    // no extension.
    writer.setContentType(contentTypeForFile(MediaResource::kDefaultImage).value_or("image/png"));
    writer.setFileContent(true);
    writer.write(reinterpret_cast<const char*>(item->data()),
                 static_cast<std::size_t>(item->size()));
    return kStatusHandled;
}

HandlerStatus answer(MediaResource::State& state, const MediaQuery& q, MessageWriter& writer) {
    if (!q.name.empty()) {
        // An empty name, no known folder and no matching file all fall through to the default
        // image. Only a file that leads outside the folder is answered with 404.
        if (const auto folder = state.mediaFolder()) {
            fs::path file;
            switch (findMedia(*folder, q, file)) {
                case Found::kFile:
                    return sendFileContent(writer, file.string());
                case Found::kOutside:
                    LogLine(state.log, kLogWarning)
                        << "Media of " << q.name << " lead outside " << folder->string();
                    return kStatusNotFound;
                case Found::kNone:
                    break;
            }
        }
    }
    return sendDefaultImage(state.content, writer);
}

}  // namespace

MediaResource::MediaResource(RefPtr<KR_2_2::KrWrap> content, JobManager& jobs, FolderQuery folder)
    : jobs_(jobs), state_(std::make_shared<State>()) {
    state_->content = std::move(content);
    // When no query function is given, the folder is read from the service's product data.
    state_->folderQuery = folder ? std::move(folder) : FolderQuery(&mediaFolderFromService);
    state_->log = Logger::instance().getComponent(kLogComponent);
}

MediaResource::~MediaResource() = default;

bool MediaResource::isSafeValue(std::string_view value) {
    // An empty value is allowed here, and readQuery then keeps the field's current value.
    if (value.empty())
        return true;
    // For example, "cat_1.v2" passes, while ".hidden", "a..b", "a/b" and any value over 255
    // characters are refused.
    if (value.size() > 255 || value.front() == '.' || value.find("..") != std::string_view::npos)
        return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == ' ';
    });
}

std::optional<fs::path> MediaResource::mediaFolderFromService() {
    BraxServiceClient client;
    std::string reply;
    if (client.productGuiData(reply) != 0)
        return std::nullopt;
    const auto doc = json::tryParse(reply);
    // A missing, non-string or empty "media_folder" value all mean there is no folder.
    const json::Value* folder = doc && doc->IsObject() ? json::find(*doc, "media_folder") : nullptr;
    if (!folder || !folder->IsString() || folder->GetStringLength() == 0)
        return std::nullopt;
    return fs::path(std::string(folder->GetString(), folder->GetStringLength()));
}

HandlerStatus MediaResource::handleGet(const RefPtr<ServerRequest>& request) {
    // The writer is checked up front because the queued job writes through it.
    if (!request->writer())
        return kStatusBadRequest;
    MediaQuery query;
    if (!readQuery(request->parsedUrl().query(), query)) {
        LogLine(state_->log, kLogWarning) << "Refused media request " << request->url();
        // A refused query is answered with 404, like a missing file, rather than 400.
        return kStatusNotFound;
    }
    auto run = [request, query = std::move(query), state = state_] {
        HandlerStatus status = kStatusFailure;
        try {
            status = answer(*state, query, *request->writer());
        } catch (const std::exception& e) {
            LogLine(state->log, kLogError) << "Media " << query.name << " failed: " << e.what();
        }
        // The writer's status is set only on failure, and an exception leaves it at
        // kStatusFailure.
        if (status != kStatusHandled)
            request->writer()->setStatus(status);
        // The reply leaves when this job lets the request go.
    };
    // Media jobs go to the default pool rather than a strand, so several requests may be served in
    // parallel.
    if (!jobs_.submit(std::move(run), kDefaultPoolName))
        return kStatusFailure;  // the program is stopping
    return kStatusHandled;
}

}  // namespace CV
