// Feeds arbitrary text to the parser of callback socket messages (a JSON object with
// "resource", "actionType" and "content") and routes what parses through a small resource
// tree. Parsing may refuse (no request) or throw the documented exceptions; anything else,
// or a request whose URL is not "pipe://localhost" + resource, is a failure.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/json.h"
#include "foundation/local_socket_request.h"
#include "resources/server_resource_handler.h"

namespace {

CV::RefPtr<CV::ServerResourceHandlerBase> makeTree() {
    auto ok = [](const CV::RefPtr<CV::ServerRequest>& r) -> CV::HandlerStatus {
        CV::json::Document d;
        return r->readJson(d) ? 0 : 400;
    };
    auto root = CV::makeRef<CV::BasicServerHandlerPart>("", ok, ok, ok, ok);
    auto a = CV::makeRef<CV::BasicServerHandlerPart>("a", ok, nullptr, ok);
    a->addResource(CV::makeRef<CV::BasicServerHandlerPart>("", ok));
    root->addResource(a);
    root->addResource(CV::makeRef<CV::BasicServerHandlerPart>("url", nullptr, nullptr, ok));
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto tree = makeTree();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CV::RefPtr<CV::LocalSocketRequest> request;
    try {
        request = CV::LocalSocketRequest::parse(text);
    } catch (const CV::json::JsonError&) {
        return 0;
    } catch (const CV::UrlException&) {
        std::abort();  // the base URL always holds "://"
    }
    if (!request)
        return 0;
    if (request->url().rfind("pipe://localhost", 0) != 0)
        std::abort();
    if (request->parsedUrl().scheme() != "pipe")
        std::abort();
    CV::HandlerStatus status = tree->handle(request);
    if (status != 0 && status != 400 && status != 501)
        std::abort();
    if (request->routeIndex() > request->segments().size())
        std::abort();
    return 0;
}
