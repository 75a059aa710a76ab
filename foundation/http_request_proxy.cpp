#include "foundation/http_request_proxy.h"

#include <openssl/crypto.h>

#include <exception>
#include <thread>
#include <utility>

#include "foundation/http_transfer.h"

namespace CV {
namespace {

// Starts the detached request thread; a thread that cannot be started still resolves.
template <typename Work>
void runDetached(const HttpResponsePromise& promise, const RefPtr<HttpRequest>& running,
                 Work work) {
    try {
        std::thread([promise, running, work] {
            HttpResponse response = work(*running);
            // The transfer left this thread's TLS state behind; it is released before the
            // answer goes out, because once the caller has it the process may end before
            // this detached thread does (the state would then be reported as leaked).
            OPENSSL_thread_stop();
            promise->resolve(std::move(response));
        }).detach();
    } catch (const std::exception& e) {
        HttpResponse failed;
        failed.errorText = e.what();
        promise->resolve(std::move(failed));
    }
}

}  // namespace

void HttpRequestProxy::download(HttpResponsePromise& promise, const HttpRequest& request,
                                RefPtr<HttpRequest>& running) {
    promise = makePromise<HttpResponse>();
    running = makeRef<HttpRequest>(request);
    if (request.targetFile.empty()) {
        HttpResponse failed;
        failed.errorText = kErrNoTarget;
        promise->resolve(std::move(failed));
        return;
    }
    runDetached(promise, running, [](const HttpRequest& r) { return HttpTransfer::download(r); });
}

void HttpRequestProxy::send(HttpResponsePromise& promise, const HttpRequest& request,
                            RefPtr<HttpRequest>& running) {
    promise = makePromise<HttpResponse>();
    running = makeRef<HttpRequest>(request);
    runDetached(promise, running, [](const HttpRequest& r) { return HttpTransfer::send(r); });
}

}  // namespace CV
