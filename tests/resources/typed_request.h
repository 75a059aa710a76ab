// Sending one GET to a resource as the view's API root does, and reading everything the
// writer carried when the reply left: status, content type and body (bytes). For the tests
// of resources that answer with pictures or typed JSON; one thread sends at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "foundation/message_writer.h"
#include "resources/server_resource_handler.h"

namespace tolva::test {

struct TypedAnswer {
    CV::HandlerStatus routed = 0;  // what routing returned at once
    int status = 0;                // what the writer carried when the reply left
    std::string contentType;
    std::string body;
};

// Records what was written; tells the test when it is released, i.e. when the reply leaves.
class TypedRecordingWriter : public CV::MessageWriter {
  public:
    explicit TypedRecordingWriter(std::promise<TypedAnswer> done) : done_(std::move(done)) {}
    ~TypedRecordingWriter() override { done_.set_value(answer_); }
    void setStatus(int code) override { answer_.status = code; }
    void write(const std::string& text) override { answer_.body += text; }
    void write(const char* bytes, std::size_t n) override { answer_.body.append(bytes, n); }
    void setContentType(const std::string& type) override { answer_.contentType = type; }
    bool isOpen() override { return true; }
    void finish() override {}
    std::string consumerId() override { return "test"; }

  private:
    std::promise<TypedAnswer> done_;
    TypedAnswer answer_{0, 200, {}, {}};
};

// GET /kr_api/<path> through a root holding the resource; waits for the reply to leave.
inline TypedAnswer get(const CV::RefPtr<CV::ServerResourceHandlerBase>& resource,
                       const std::string& path) {
    auto root = CV::makeRef<CV::BasicServerHandlerPart>("kr_api");
    root->addResource(resource);
    std::promise<TypedAnswer> done;
    auto future = done.get_future();
    CV::HandlerStatus routed = 0;
    {
        auto writer = CV::makeRef<TypedRecordingWriter>(std::move(done));
        auto request = CV::makeRef<CV::ServerRequest>("file://localhost/" + path, CV::kMethodGet,
                                                      std::string(), writer);
        routed = root->handle(request);
        if (routed != 0)
            writer->setStatus(routed);
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << path;
    TypedAnswer a = future.get();
    a.routed = routed;
    return a;
}

}  // namespace tolva::test
