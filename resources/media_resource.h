// CV::MediaResource: the "media" resource of the interface, the products' pictures:
//
//   GET /kr_api/media?name=<product identifier>&category=<category>&mediaType=<type>
//
// mediaType defaults to "thumbnail" ("screenshot" is the other type the catalogue has). The
// pictures are the service's catalogue media, read straight from the catalogue folder: the
// service names that folder as "media_folder" in its interface catalogue data
// (/brax/v1/products/guidata), and the manager can read it because a per-user service runs
// as the same user and a system-wide service's catalogue is world-readable. The folder is
// asked for once and kept while it exists. Inside it the file is, first found:
//
//   <folder>/<name>/<mediaType>.<svg|png|jpg|gif>    (the names the guidata lists)
//   <folder>/<name>-thumbnail.jpg
//   the interface's default image assets/img/plugin-thumbnail.png (from the content wrap)
//
// A request without a name (or while the service cannot be asked) gets the default image.
// The category is accepted and checked like the other values, but the catalogue keeps one
// set of media per product, so it does not change which file is served. The content type
// follows the file's extension (svg → image/svg+xml, png → image/png, jpg → image/jpeg).
//
// Refused with 404 and nothing served: a name, category or mediaType that is not made of
// letters, digits, ".", "_", "-" and spaces only, starts with "." or holds ".." (so "/",
// "\", NUL, "%" of a second encoding, absolute paths and parent references never reach the
// file system; values are percent-decoded once, as the page encodes them), and a file
// whose real path (symbolic links resolved) lies outside the media folder. A request
// without a writer answers 400.
//
// Ownership: shared by the main view's API root and the controller; its state (the folder
// query, the remembered folder, the content wrap) is shared with the jobs in flight, so the
// resource may go while they run. Threads: routing on any thread; files are found and sent
// from a job on the default pool ("pool.dflt"); the remembered folder has its own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/ref_ptr.h"
#include "resources/server_resource_handler.h"

namespace KR_2_2 {
class KrWrap;
}

namespace CV {

class JobManager;

class MediaResource : public ServerResourceHandlerBase {
  public:
    static constexpr const char* kName = "media";
    static constexpr const char* kDefaultMediaType = "thumbnail";
    static constexpr const char* kDefaultImage = "assets/img/plugin-thumbnail.png";
    static constexpr const char* kLogComponent = "Media";

    // Where the catalogue media are; nothing when that cannot be known now.
    using FolderQuery = std::function<std::optional<std::filesystem::path>()>;

    // content: the interface's wrap, which holds the default image. folder: how the media
    // folder is found (default: mediaFolderFromService).
    MediaResource(RefPtr<KR_2_2::KrWrap> content, JobManager& jobs, FolderQuery folder = {});
    ~MediaResource() override;

    HandlerStatus handleGet(const RefPtr<ServerRequest>& request) override;
    std::string name() const override { return kName; }

    // Asks the service for its interface catalogue data and returns its "media_folder".
    static std::optional<std::filesystem::path> mediaFolderFromService();
    // Whether a decoded request value may name a file or folder (see above). "" is allowed:
    // it means the value was not given.
    static bool isSafeValue(std::string_view value);

    struct State;

  private:
    JobManager& jobs_;
    std::shared_ptr<State> state_;
};

}  // namespace CV
