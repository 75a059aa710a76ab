// A request that arrived as one message on the program's callback socket. The message body
// is one JSON object: "resource" (the path, appended to "pipe://localhost"), "actionType"
// (the method number) and "content" (any JSON, the request body).
//
// Built on the socket service's thread; afterwards it is an ordinary ServerRequest.
#pragma once

#include <string_view>

#include "foundation/server_request.h"

namespace CV {

class LocalSocketRequest : public ServerRequest {
  public:
    static constexpr std::string_view kBaseUrl = "pipe://localhost";
    // Method value given to an "actionType" that is no method number (it routes to 501).
    static constexpr std::uint32_t kUnknownMethod = ~std::uint32_t{0};

    // Parses a message body. Returns nothing when the text is not a JSON object (or nests
    // deeper than json::kMaxDepth), with the reason in *error when given. Throws
    // json::JsonError when "resource" is not a string or "actionType" not a number, and
    // UrlException when the joined URL holds no "://".
    static RefPtr<LocalSocketRequest> parse(std::string_view bodyText,
                                            RefPtr<MessageWriter> writer = nullptr,
                                            std::string* error = nullptr);

    LocalSocketRequest(std::string url, std::uint32_t method, std::string body,
                       RefPtr<MessageWriter> writer);
};

}  // namespace CV
