// Posting one request to the "action" resource as the page bridge does, and reading what
// the writer carried when the reply left (when the last holder of the request let go).
// For tests; one thread posts at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "foundation/message_writer.h"
#include "resources/action_resource.h"

namespace tolva::test {

// Records what was written; tells the test when it is released, i.e. when the reply leaves.
class RecordingWriter : public CV::MessageWriter {
  public:
    explicit RecordingWriter(std::promise<std::pair<int, std::string>> done)
        : done_(std::move(done)) {}
    ~RecordingWriter() override { done_.set_value({status_, body_}); }
    void setStatus(int code) override { status_ = code; }
    void write(const std::string& text) override { body_ += text; }
    bool isOpen() override { return true; }
    void finish() override {}
    std::string consumerId() override { return "test"; }

  private:
    std::promise<std::pair<int, std::string>> done_;
    int status_ = 200;
    std::string body_;
};

struct Answer {
    CV::HandlerStatus routed;  // what routing returned at once
    int status;                // what the writer carried when the reply left
    std::string body;
};

inline Answer post(CV::ActionResource& resource, const std::string& word, const std::string& body,
                   std::uint32_t method = CV::kMethodPost) {
    std::promise<std::pair<int, std::string>> done;
    auto future = done.get_future();
    Answer a{};
    {
        auto request =
            CV::makeRef<CV::ServerRequest>("file://localhost/action/" + word, method, body,
                                           CV::makeRef<RecordingWriter>(std::move(done)));
        request->setRouteIndex(1);  // the parent consumed "action"
        a.routed = resource.handle(request);
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << word;
    auto [status, text] = future.get();
    a.status = status;
    a.body = text;
    return a;
}

}  // namespace tolva::test
