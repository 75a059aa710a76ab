// CV::HttpTransfer: performs one HttpRequest synchronously with libcurl, into memory or into
// an open file. It is the body of every request thread of CV::HttpRequestProxy.
//
// Threads: one transfer per thread; `perform` blocks the calling thread until the transfer
// ends. The request's abort flag may be set from any thread and is noticed within about a
// second (at the latest at the next received chunk). Proxies come from the environment
// (http_proxy, https_proxy, no_proxy), as libcurl reads them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/http_request.h"

namespace CV {

class HttpTransfer {
  public:
    // The texts of the errors `perform` raises (std::runtime_error).
    static constexpr const char* kErrSession = "hSession";
    static constexpr const char* kErrCrackUrl = "can't crack the url";
    static constexpr const char* kErrSend = "cannnot send request";
    static constexpr const char* kErrReceive = "rx resp";
    static constexpr const char* kErrNoData = "no data available";
    static constexpr const char* kErrRead = "read data error";
    static constexpr const char* kErrWrite = "write error";
    static constexpr const char* kErrAborting = "aborting download";
    // Download errors: "error opening '<temporary>' for downloading." and
    // "error moving'<temporary>' to '<target>'" (sic, as callers and logs know them).
    static std::string errOpening(const std::string& temporary);
    static std::string errMoving(const std::string& temporary, const std::string& target);

    // Largest chunk taken off the connection at a time.
    static constexpr std::size_t kChunkSize = 262144;

    // Performs the request. With `out` and a 2xx status the answer's body goes to the file,
    // otherwise into response.body. Sets response.status as soon as the status line arrives
    // and response.connectionFailed for failures to reach the server. Every failure throws
    // std::runtime_error with one of the texts above. When the abort flag is already set,
    // returns at once and leaves the response untouched.
    static void perform(const HttpRequest& request, HttpResponse& response, std::FILE* out);

    // The whole of a request into memory: never throws; a failure is status 500 and its text.
    static HttpResponse send(const HttpRequest& request);

    // The whole of a download: the answer goes to a temporary file under a fresh folder of
    // the temporary folder, which is moved onto request.targetFile when the status is 2xx.
    // Any other answer, and every failure, leaves the target as it was (the answer's status
    // and body are returned all the same). Never throws; a failure is status 500 and its
    // text.
    static HttpResponse download(const HttpRequest& request);
};

}  // namespace CV
