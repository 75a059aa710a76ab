/*
 * Builds the local-server request for a page fetch that the web view intercepted, and turns it
 * back into an API message. A process-wide atomic counter gives each request its own "req_N" tag.
 */
#include "korrin/kr_server_request.h"

namespace KR_2_2 {
namespace {
std::atomic<std::uint64_t> gRequestCounter{0};
}

KrApiRequest::KrApiRequest(std::uint32_t method, const std::string& path, std::string body,
                           CV::RefPtr<CV::MessageWriter> writer, std::string targetId)
    : CV::ServerRequest("file://localhost" + path, method, std::move(body), std::move(writer)),
      path_(path),
      targetId_(std::move(targetId)),
      tag_("req_" + std::to_string(++gRequestCounter)) {}

const char* KrApiRequest::methodText(std::uint32_t method) {
    switch (method) {
        case CV::kMethodGet:
            return "GET";
        case CV::kMethodPut:
            return "PUT";
        case CV::kMethodDelete:
            return "DELETE";
        case CV::kMethodHead:
            return "HEAD";
        default:
            return "POST";
    }
}

KrApiMessage KrApiRequest::toMessage() const {
    KrApiMessage m;
    m.setPath(path_);
    m.setMethod(methodText(method()));
    m.setResponsePath(replyPath_);
    m.setTag(tag_);
    // An empty body becomes null data rather than an empty string.
    if (body().empty()) {
        m.setDataNull();
    } else if (auto doc = CV::json::tryParse(body())) {
        m.setData(*doc);
    } else {
        m.setDataString(body());
    }
    return m;
}

}  // namespace KR_2_2
