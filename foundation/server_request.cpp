/*
 * Holds one request. Its URL is parsed once at construction, and the text and path segments are
 * taken from that parse. The body, attached objects and text attributes stay per request.
 */
#include "foundation/server_request.h"

namespace CV {

// parsedUrl_ is declared before url_ and segments_, so it is built first and both can read from
// it; changing the declaration order would break this.
ServerRequest::ServerRequest(std::string url, std::uint32_t method, std::string body,
                             RefPtr<MessageWriter> writer, Url::eUnescape unescape)
    : parsedUrl_(std::move(url)),
      url_(parsedUrl_.text()),
      segments_(parsedUrl_.pathSegments(unescape)),
      method_(method),
      writer_(std::move(writer)),
      body_(std::move(body)) {}

ServerRequest::~ServerRequest() = default;

// On failure, out is left untouched; on success, the parsed document is swapped into it.
bool ServerRequest::readJson(json::Document& out) const {
    if (body_.empty())
        return false;
    auto doc = json::tryParse(body_);
    if (!doc)
        return false;
    out.Swap(*doc);
    return true;
}

void ServerRequest::attach(const std::string& name, std::shared_ptr<void> object) {
    // Attaching again under the same name replaces the earlier object.
    objects_[name] = std::move(object);
}

std::shared_ptr<void> ServerRequest::attached(const std::string& name) const {
    auto it = objects_.find(name);
    // An unknown name gives a null pointer.
    return it == objects_.end() ? nullptr : it->second;
}

std::string ServerRequest::attribute(const std::string& name) const {
    auto it = attributes_.find(name);
    // An unknown name and an empty value both give an empty string.
    return it == attributes_.end() ? std::string() : it->second;
}

void ServerRequest::setAttribute(const std::string& name, std::string value) {
    attributes_[name] = std::move(value);
}

}  // namespace CV
