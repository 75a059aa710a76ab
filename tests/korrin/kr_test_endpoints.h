// Endpoints for the korrin tests: one that records what it receives, and an in-process page
// endpoint that speaks the page side of the bridge protocol (it stands where a browser's
// page would be; no browser runs in these tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korrin/kr_api_message.h"
#include "korrin/kr_endpoint.h"
#include "korrin/kr_transport.h"

namespace kr_test {

struct Received {
    std::string from;
    std::string to;
    std::string text;
    std::thread::id thread;
};

class RecordingEndpoint : public KR_2_2::KrEndpoint {
  public:
    using KrEndpoint::KrEndpoint;

    void onMessage(const std::string& from, const std::string& to,
                   const std::string& text) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            got_.push_back({from, to, text, std::this_thread::get_id()});
        }
        cv_.notify_all();
    }

    // Waits until at least n messages arrived (or the time is up); returns the messages.
    std::vector<Received> waitFor(std::size_t n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait_for(guard, limit, [&] { return got_.size() >= n; });
        return got_;
    }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> guard(lock_);
        return got_;
    }

    // The received texts read as API messages.
    std::vector<KR_2_2::KrApiMessage> messages() {
        std::vector<KR_2_2::KrApiMessage> out;
        for (const auto& r : received()) {
            KR_2_2::KrApiMessage m;
            m.readText(r.text);
            out.push_back(m);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        got_.clear();
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Received> got_;
};

// The page's side: sends API messages as the page-side script does.
class PageEndpoint : public RecordingEndpoint {
  public:
    PageEndpoint(std::string id, std::string rootId)
        : RecordingEndpoint(std::move(id)), rootId_(std::move(rootId)) {}

    bool request(const std::string& path, const std::string& method, const std::string& dataJson,
                 const std::string& tag, const std::string& consumer = "kr_api") {
        KR_2_2::KrApiMessage m;
        m.setPath(path);
        m.setMethod(method);
        m.setData(CV::json::parse(dataJson));
        m.setTag(tag);
        m.setConsumer(consumer);
        if (!tag.empty())
            m.setResponsePath("/kr_api/router");
        return send(rootId_, m.toText());
    }

  private:
    std::string rootId_;
};

}  // namespace kr_test
