/*
 * Serves wrap items over a view's local server. handle checks the request, joins the path segments
 * after the route into a subPath and submits a job. That job's serve looks the item up and writes
 * its bytes, or passes a disk read of the original file to a second job. name_ and wrap_ are
 * guarded by lock_, and each request works on the wrap it copied at entry.
 */
#include "korrin/kr_wrap_resource.h"

#include "foundation/job_manager.h"
#include "resources/file_sender.h"

namespace KR_2_2 {

KrWrapResource::KrWrapResource(std::string name, CV::RefPtr<KrWrap> wrap)
    : name_(std::move(name)), wrap_(std::move(wrap)) {}

std::string KrWrapResource::name() const {
    std::lock_guard<std::mutex> guard(lock_);
    return name_;
}

void KrWrapResource::setName(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    name_ = name;
}

void KrWrapResource::setWrap(CV::RefPtr<KrWrap> wrap) {
    std::lock_guard<std::mutex> guard(lock_);
    wrap_ = std::move(wrap);
}

CV::RefPtr<KrWrap> KrWrapResource::wrap() const {
    std::lock_guard<std::mutex> guard(lock_);
    return wrap_;
}

CV::HandlerStatus KrWrapResource::handle(const CV::RefPtr<CV::ServerRequest>& request) {
    if (request->method() != CV::kMethodGet)
        return 404;
    // The copy keeps this wrap alive for the job even if setWrap replaces it in the meantime.
    auto w = wrap();
    if (!w)
        return 500;
    const auto& segments = request->segments();
    if (segments.empty())
        return 404;
    std::string subPath;
    // Joins the segments from the route index on: route index 1 over ["kr_content","css","a.css"]
    // gives "css/a.css". An empty first segment yields a leading slash, e.g. "/b".
    for (auto i = request->routeIndex(); i < segments.size(); ++i) {
        if (!subPath.empty() || i > request->routeIndex())
            subPath += '/';
        subPath += segments[i];
    }
    if (subPath.empty())
        return 404;
    CV::JobManager::instance().submit(
        [w, request, subPath] {
            if (auto writer = request->writer())
                serve(*w, writer, subPath);
        },
        CV::kDefaultPoolName);
    // 0 tells routing that the reply comes later, from the job.
    return 0;
}

void KrWrapResource::serve(const KrWrap& wrap, const CV::RefPtr<CV::MessageWriter>& writer,
                           const std::string& subPath) {
    KrWrapManifest::ItemInfo info;
    auto item = wrap.find(subPath, info);
    if (!item) {
        writer->setStatus(404);
        return;
    }
    // Items whose manifest entry has no MIME type are sent as text/html.
    const std::string type = info.mimeType.empty() ? "text/html" : info.mimeType;
    if (wrap.serveOriginalFiles() && !info.originalPath.empty()) {
        // Development aid: the file is read from disk at request time.
        writer->setContentType(type);
        CV::JobManager::instance().submit(
            [writer, path = info.originalPath] {
                const auto status = CV::sendFileContent(*writer, path);
                if (status != CV::kStatusHandled)
                    writer->setStatus(status);
            },
            CV::kDefaultPoolName);
        return;
    }
    writer->setContentType(type);
    // Never write zero bytes: a count of 0 means "up to the NUL" to the writer.
    if (item->size() > 0)
        writer->write(reinterpret_cast<const char*>(item->data()),
                      static_cast<std::size_t>(item->size()));
}

}  // namespace KR_2_2
