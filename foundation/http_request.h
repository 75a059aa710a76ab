// The records of one outgoing HTTP request and its answer. An HttpRequest is filled by the
// caller and copied into the running request; HttpResponse is what the caller gets back.
//
// Threads: plain values. The only state that a caller shares with a running request is the
// abort flag (an atomic behind a shared handle) and the progress callback, which runs on the
// request's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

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

}  // namespace CV
