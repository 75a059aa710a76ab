// CV::HttpRequestProxy: the implementation of CV::IHttpRequest registered in the interface
// store. Each call copies the request and runs it on a detached thread of its own
// (CV::HttpTransfer); the promise is resolved on that thread when the request ends, whether
// it succeeded or not.
//
// Ownership: created once by the interface store and never destroyed; the running thread
// keeps the copied request and the promise alive. Threads: any thread may call it.
#pragma once

#include "foundation/http_request.h"

namespace CV {

class HttpRequestProxy : public IHttpRequest {
  public:
    // The answer to a download without a target file (no thread is started for it).
    static constexpr const char* kErrNoTarget = "no target file for the download";

    void download(HttpResponsePromise& promise, const HttpRequest& request,
                  RefPtr<HttpRequest>& running) override;
    void send(HttpResponsePromise& promise, const HttpRequest& request,
              RefPtr<HttpRequest>& running) override;
};

}  // namespace CV
