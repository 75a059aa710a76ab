#include "korrin/kr_chromium_local_responder.h"

#include "foundation/json.h"

namespace KR_2_2 {
namespace {

std::string base64(const std::string& in) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (i + 1 < in.size())
            v |= uint8_t(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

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
    if (!contentType.empty())
        header("Content-Type", contentType);
    d.AddMember("responseHeaders", headers, a);
    CV::json::set(d, "body", base64(body), a);
    return CV::json::write(d);
}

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
    client_->send("Fetch.fulfillRequest", params, sessionId_);
}

}  // namespace KR_2_2
