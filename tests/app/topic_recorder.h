// A stand-in for the interface in the application tests: it records every topic posted to it
// as "<topic> <payload as compact JSON>", in arrival order. Any thread may post; tests read.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/remote_event_dispatcher.h"

namespace app_test {

class TopicRecorder : public CV::RemoteEventDispatcher {
  public:
    Dispatch eventDispatcher() override {
        return [this](const std::string& topic, const CV::Serializable& payload) {
            CV::json::Document doc(rapidjson::kObjectType);
            payload.serialize(doc, doc.GetAllocator());
            std::lock_guard<std::mutex> g(lock_);
            seen_.push_back(topic + " " + CV::json::write(doc));
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        seen_.clear();
    }
    // Waits until at least n topics arrived.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (seen().size() < n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> seen_;
};

}  // namespace app_test
