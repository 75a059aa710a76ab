// A stand-in for the analytics subsystem in the application tests: it records each usage
// event as one line, "<name> <key>=<value> ...", in the order submitted, and can be made to
// fail. Any thread may submit; tests read the lines.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/app_controller.h"

namespace app_test {

class RecordingAnalytics : public CV::AppAnalytics {
  public:
    void submitEvent(const std::string& name, const Properties& properties) override {
        std::string line = name;
        for (const auto& [k, v] : properties)
            line += " " + k + "=" + v;
        {
            std::lock_guard<std::mutex> g(lock_);
            lines_.push_back(line);
        }
        if (throwOnSubmit)
            throw std::runtime_error("analytics down");
    }
    void endRun() override {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back("endRun");
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    // The lines so far, forgetting them.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock_);
        return std::exchange(lines_, {});
    }
    bool throwOnSubmit = false;

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace app_test
