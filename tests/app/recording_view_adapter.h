// A web view that records what the application asks of it, for controller tests that are
// about something else than the browser (the real one is driven in tests/e2e and the korrin
// Chromium tests).
#pragma once

#include <string>
#include <vector>

#include "foundation/remote_event_dispatcher.h"
#include "korrin/kr_view.h"
#include "korrin/kr_view_adapter.h"

namespace app_test {

// A counted reference to a dispatcher that the test owns (and keeps alive longer).
inline CV::RefPtr<CV::RemoteEventDispatcher> borrow(CV::RemoteEventDispatcher& dispatcher) {
    return {&dispatcher, [](CV::RemoteEventDispatcher*) {}};
}

class RecordingViewAdapter : public KR_2_2::KrViewAdapter {
  public:
    explicit RecordingViewAdapter(std::vector<std::string>* journal) : journal_(journal) {}
    void executeScript(const std::string&) override {}
    std::string adapterName() const override { return "recording"; }
    void navigate(const std::string& url, bool addId) override {
        if (journal_)
            journal_->push_back("navigate " + url + (addId ? " +id" : ""));
    }
    void setVisible(bool visible) override {
        if (journal_)
            journal_->push_back(visible ? "show" : "hide");
    }
    void bringToFront() override {
        if (journal_)
            journal_->push_back("front");
    }
    std::uint64_t nativeHandle() const override { return 42; }

  private:
    std::vector<std::string>* journal_;
};

// The adapter factory for AppController::setMainViewAdapterFactory.
inline KR_2_2::KrView::AdapterFactory recordingAdapters(std::vector<std::string>* journal) {
    return [journal](const KR_2_2::KrViewAdapterSetup&) {
        return std::make_unique<RecordingViewAdapter>(journal);
    };
}

}  // namespace app_test
