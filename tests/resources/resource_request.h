// Sending one request to a resource as the view's API root does: the resource hangs below a
// root node, the URL is "file://localhost/<path>", a non-zero routing status is set on the
// writer, and the answer is read when the last holder of the request lets go (the reply
// leaving). For tests; one thread sends at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "resources/server_resource_handler.h"
#include "tests/resources/action_post.h"

namespace tolva::test {

// The request on its way: routed, its reply not yet necessarily out.
struct PendingAnswer {
    CV::HandlerStatus routed = 0;
    std::future<std::pair<int, std::string>> reply;

    bool ready() { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    Answer wait() {
        Answer a{routed, 0, {}};
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto [status, body] = reply.get();
        a.status = status;
        a.body = body;
        return a;
    }
};

inline PendingAnswer start(const CV::RefPtr<CV::ServerResourceHandlerBase>& resource,
                           const std::string& path, std::uint32_t method,
                           const std::string& body = {}) {
    auto root = CV::makeRef<CV::BasicServerHandlerPart>("kr_api");
    root->addResource(resource);
    std::promise<std::pair<int, std::string>> done;
    PendingAnswer pending;
    pending.reply = done.get_future();
    auto writer = CV::makeRef<RecordingWriter>(std::move(done));
    auto request = CV::makeRef<CV::ServerRequest>("file://localhost/" + path, method, body, writer);
    pending.routed = root->handle(request);
    if (pending.routed != 0)
        writer->setStatus(pending.routed);
    return pending;
}

inline Answer send(const CV::RefPtr<CV::ServerResourceHandlerBase>& resource,
                   const std::string& path, std::uint32_t method, const std::string& body = {}) {
    return start(resource, path, method, body).wait();
}

}  // namespace tolva::test
