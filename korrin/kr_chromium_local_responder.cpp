/*
 * Holds a paused request's answer under one mutex until finish() turns the collected status,
 * content type and body into Fetch.fulfillRequest parameters and sends them through the protocol
 * client on the request's session. Writes after finish() are dropped, and the destructor's
 * finish() call does nothing if the answer has already gone out.
 */
#include "korrin/kr_chromium_local_responder.h"

#include "foundation/json.h"
#include "korrin/kr_base64.h"

namespace KR_2_2 {

KrChromiumLocalResponder::KrChromiumLocalResponder(std::shared_ptr<CV::KrDevToolsClient> client,
                                                   std::string requestId, std::string sessionId,
                                                   std::string contentType)
    : client_(std::move(client)),
      requestId_(std::move(requestId)),
      sessionId_(std::move(sessionId)),
      contentType_(std::move(contentType)) {}

KrChromiumLocalResponder::~KrChromiumLocalResponder() {
    // A paused request left unanswered hangs the page; answer with what there is.
    finish();
}

// Example: a handler status of 0 answers 200, 404 stays 404, and 302 or 402 both become 500.
int KrChromiumLocalResponder::httpStatus(int status) {
    switch (status) {
        case 0:
            return 200;
        case 400:
        case 401:
        case 403:
        case 404:
        case 408:
        case 500:
        case 501:
        case 503:
            return status;
        default:
            return 500;
    }
}

std::string KrChromiumLocalResponder::fulfilParams(const std::string& requestId, int httpStatus,
                                                   const std::string& contentType,
                                                   const std::string& body) {
    CV::json::Document d(rapidjson::kObjectType);
    auto& a = d.GetAllocator();
    CV::json::set(d, "requestId", requestId, a);
    CV::json::set(d, "responseCode", httpStatus, a);
    CV::json::Value headers(rapidjson::kArrayType);
    auto header = [&](const char* name, const std::string& value) {
        CV::json::Value h(rapidjson::kObjectType);
        CV::json::set(h, "name", name, a);
        CV::json::set(h, "value", value, a);
        headers.PushBack(h, a);
    };
    header("Access-Control-Allow-Origin", "*");
    // An empty content type sends no Content-Type header at all, rather than a header with an
    // empty value.
    if (!contentType.empty())
        header("Content-Type", contentType);
    d.AddMember("responseHeaders", headers, a);
    // The protocol takes the response body base64-encoded, so binary bytes pass through the JSON
    // text unchanged.
    CV::json::set(d, "body", base64Encode(body), a);
    return CV::json::write(d);
}

// This is not checked against finished_, so a status set after finish() changes nothing because
// the parameters are already built.
void KrChromiumLocalResponder::setStatus(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = code;
}

void KrChromiumLocalResponder::write(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_)
        body_ += text;
}

void KrChromiumLocalResponder::write(const char* bytes, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_)
        body_.append(bytes, n);
}

bool KrChromiumLocalResponder::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !finished_;
}

void KrChromiumLocalResponder::setContentType(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    contentType_ = type;
}

// finished_ is set inside the lock before the parameters are built, so repeated or concurrent
// calls, including the destructor's, send at most one answer; the send itself happens after the
// lock is released.
void KrChromiumLocalResponder::finish() {
    std::string params;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        params = fulfilParams(requestId_, httpStatus(status_), contentType_, body_);
        body_.clear();
    }
    // No reply handler is given, so a failed fulfil goes unnoticed here; if the pipe has already
    // closed, the command is dropped.
    client_->send("Fetch.fulfillRequest", params, sessionId_);
}

}  // namespace KR_2_2
