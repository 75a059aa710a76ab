// One in-process request of the local request model: a URL split into path segments, a
// method, a body and the writer that answers it. Resource trees route it segment by segment
// (routeIndex) and the resource reached answers through the writer.
//
// Ownership: held through RefPtr by whoever delivers it and by a handler that answers later.
// Routing runs on the delivering thread; a handler may keep the request and finish it on
// another thread, but two threads never use one request at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/message_writer.h"
#include "foundation/ref_ptr.h"
#include "foundation/url.h"

namespace CV {

// Request methods, with the values the pipe messages carry in "actionType".
inline constexpr std::uint32_t kMethodDelete = 0;
inline constexpr std::uint32_t kMethodGet = 1;
inline constexpr std::uint32_t kMethodHead = 2;
inline constexpr std::uint32_t kMethodPost = 3;
inline constexpr std::uint32_t kMethodPut = 4;

class ServerRequest {
  public:
    // Throws UrlException when url holds no "://".
    ServerRequest(std::string url, std::uint32_t method, std::string body,
                  RefPtr<MessageWriter> writer, Url::eUnescape unescape = Url::eUnescape::kNo);
    virtual ~ServerRequest();
    ServerRequest(const ServerRequest&) = delete;
    ServerRequest& operator=(const ServerRequest&) = delete;

    // The body parsed as JSON; false when the body is empty or does not parse.
    virtual bool readJson(json::Document& out) const;

    const std::string& url() const { return url_; }
    const Url& parsedUrl() const { return parsedUrl_; }
    const std::vector<std::string>& segments() const { return segments_; }

    // Index of the next segment to consume; routing moves it forward.
    std::uint64_t routeIndex() const { return routeIndex_; }
    void setRouteIndex(std::uint64_t index) { routeIndex_ = index; }

    std::uint32_t method() const { return method_; }
    const RefPtr<MessageWriter>& writer() const { return writer_; }
    void setWriter(RefPtr<MessageWriter> writer) { writer_ = std::move(writer); }
    const std::string& body() const { return body_; }

    // Objects that a resource attaches for the ones below it (by name).
    void attach(const std::string& name, std::shared_ptr<void> object);
    std::shared_ptr<void> attached(const std::string& name) const;

    // Text attributes, e.g. "cv.auth.session_id" from the pipe server.
    const std::map<std::string, std::string>& attributes() const { return attributes_; }
    std::string attribute(const std::string& name) const;
    void setAttribute(const std::string& name, std::string value);

  private:
    Url parsedUrl_;
    std::string url_;  // the URL as parsed
    std::vector<std::string> segments_;
    std::uint64_t routeIndex_ = 0;
    std::uint32_t method_;
    RefPtr<MessageWriter> writer_;
    std::map<std::string, std::shared_ptr<void>> objects_;
    std::string body_;
    std::map<std::string, std::string> attributes_;
};

}  // namespace CV
