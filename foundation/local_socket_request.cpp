/*
 * Turns the body of a callback-socket message into a LocalSocketRequest. tryParse checks the text,
 * "resource", "actionType" and "content" become a URL, a method number and a re-serialised body,
 * and makeRef builds the request around the given writer.
 */
#include "foundation/local_socket_request.h"

#include <cmath>

namespace CV {
namespace {

constexpr std::string_view kResource = "resource";
constexpr std::string_view kActionType = "actionType";
constexpr std::string_view kContent = "content";

// JSON numbers arrive as doubles. NaN, infinities, negatives and values above 2^32-1 map to
// kUnknownMethod; fractions in range truncate, so 2.9 becomes 2.
std::uint32_t methodFromNumber(double n) {
    if (!std::isfinite(n) || n < 0 || n > 4294967295.0)
        return LocalSocketRequest::kUnknownMethod;
    return static_cast<std::uint32_t>(n);
}

}  // namespace

RefPtr<LocalSocketRequest> LocalSocketRequest::parse(std::string_view bodyText,
                                                     RefPtr<MessageWriter> writer,
                                                     std::string* error) {
    auto doc = json::tryParse(bodyText, error);
    if (!doc || !doc->IsObject()) {
        // A failed tryParse has already set *error; only text that parsed but is not an object
        // needs its own reason.
        if (doc && error)
            *error = "not a JSON object";
        return nullptr;
    }

    std::string url = std::string(kBaseUrl) + json::getString(*doc, kResource);
    std::uint32_t method = methodFromNumber(json::getNumber(*doc, kActionType));
    const json::Value* content = json::find(*doc, kContent);
    // A missing "content" gives the body text "null". Present content is written back compactly,
    // so the original spacing is not kept.
    std::string body = content ? json::write(*content) : std::string("null");
    return makeRef<LocalSocketRequest>(std::move(url), method, std::move(body), std::move(writer));
}

LocalSocketRequest::LocalSocketRequest(std::string url, std::uint32_t method, std::string body,
                                       RefPtr<MessageWriter> writer)
    : ServerRequest(std::move(url), method, std::move(body), std::move(writer)) {}

}  // namespace CV
