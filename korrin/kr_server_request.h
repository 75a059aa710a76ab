// KrServerRequest: a local-server request made from a page's API message; it keeps the
// message's tag so that the router can match replies. KrApiRequest: a request that the web
// view intercepted (a fetch of /kr_api/... by the page), aimed at a view's API root; the
// bridge forwards it as an API message whose reply goes straight into the request's writer.
//
// Ownership and threads as for CV::ServerRequest: held through RefPtr; routed on the thread
// that delivers it, answered later from any one thread at a time.
#pragma once

#include <atomic>
#include <string>

#include "foundation/server_request.h"
#include "korrin/kr_api_message.h"

namespace KR_2_2 {

class KrServerRequest : public CV::ServerRequest {
  public:
    KrServerRequest(std::string url, std::uint32_t method, std::string body,
                    CV::RefPtr<CV::MessageWriter> writer, std::string tag)
        : CV::ServerRequest(std::move(url), method, std::move(body), std::move(writer)),
          tag_(std::move(tag)) {}

    const std::string& tag() const { return tag_; }

  private:
    std::string tag_;
};

class KrApiRequest : public CV::ServerRequest {
  public:
    static constexpr const char* kReplyPath = "/kr_api/nowhere";

    // path: the URL path of the intercepted request ("/kr_api/..."); targetId: the endpoint
    // id of the view's API root.
    KrApiRequest(std::uint32_t method, const std::string& path, std::string body,
                 CV::RefPtr<CV::MessageWriter> writer, std::string targetId);

    const std::string& targetId() const { return targetId_; }
    const std::string& tag() const { return tag_; }
    const std::string& replyPath() const { return replyPath_; }
    const std::string& path() const { return path_; }

    // The API message for the request: path, method text, the body as JSON data (a JSON
    // string when it is not JSON), reply path and tag.
    KrApiMessage toMessage() const;

    // Method text for a request method value ("GET", "POST", ...).
    static const char* methodText(std::uint32_t method);

  private:
    std::string path_;
    std::string targetId_;
    std::string tag_;
    std::string replyPath_ = kReplyPath;
};

}  // namespace KR_2_2
