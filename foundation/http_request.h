// The HTTP client as the rest of the program sees it: CV::IHttpRequest (reached through
// CV::InterfaceStore) takes an HttpRequest, runs it on a thread of its own and hands back a
// promise of the HttpResponse, which is always resolved (local failures are status 500).
//
// Threads: the records are plain values. The only state that a caller shares with a running
// request is the abort flag (an atomic behind a shared handle) and the progress callback,
// which runs on the request's own thread, as do the promise's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "foundation/promise.h"
#include "foundation/ref_ptr.h"

namespace CV {

struct HttpRequest {
    // Called with the bytes received so far and the announced total length, after each chunk,
    // when the answer announced its length.
    using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;

    std::string url;  // absolute, "http://" or "https://"
    std::string body;
    std::string userAgent;
    std::string method;      // the HTTP verb; empty means "GET"
    std::string targetFile;  // download destination (downloads only)
    std::string contentType;
    std::map<std::string, std::string> extraHeaders;  // sent in name order
    // Set by the caller to stop a running request; the copy in the running request shares it.
    RefPtr<std::atomic<bool>> abort = makeRef<std::atomic<bool>>(false);
    std::string bearerToken;
    std::string basicCredentials;  // already in the form the Basic scheme needs
    ProgressCallback progress;
};

struct HttpResponse {
    // The HTTP status, or 500 when the request failed before a status arrived.
    std::int32_t status = 500;
    std::string body;
    std::string errorText;
    // True when the server could not be reached (name, connection, time-out, reset).
    bool connectionFailed = false;
};

using HttpResponsePromise = RefPtr<Promise<HttpResponse>>;

class IHttpRequest {
  public:
    virtual ~IHttpRequest() = default;
    // Downloads into request.targetFile. `running` receives the copy of the request that the
    // transfer uses (its abort flag is the caller's).
    virtual void download(HttpResponsePromise& promise, const HttpRequest& request,
                          RefPtr<HttpRequest>& running) = 0;
    // Performs the request into memory.
    virtual void send(HttpResponsePromise& promise, const HttpRequest& request,
                      RefPtr<HttpRequest>& running) = 0;
};

}  // namespace CV
