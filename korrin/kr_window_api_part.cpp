/*
 * Implements the state a window shares with its page's "kr_window" part, and that part's GET, POST
 * and DELETE. Each WindowHandler accessor takes the lock, because requests arrive on any pool
 * while the window changes the handler on the UI thread. handle answers 404 once the window has
 * closed and otherwise hands the request to KrApiPart's routing. POST stores a result code and a
 * result as JSON text, and DELETE answers first and then closes the window on the UI pool.
 */
#include "korrin/kr_window_api_part.h"

#include <algorithm>
#include <climits>

#include "foundation/job_manager.h"
#include "korrin/kr_view.h"
#include "korrin/kr_window.h"
#include "resources/server_resource_handler.h"

namespace KR_2_2 {
namespace {

// The body of a GET answer: {"modal": true} or {"modal": false}.
class ModalRecord : public CV::Serializable {
  public:
    explicit ModalRecord(bool modal) : modal_(modal) {}
    bool serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const override {
        if (!obj.IsObject())
            obj.SetObject();
        CV::json::set(obj, "modal", modal_, alloc);
        return true;
    }

  private:
    bool modal_;
};

}  // namespace

WindowHandler::WindowHandler(KrWindowBase* window, bool modal, CV::JobManager& jobs)
    : window_(window), modal_(modal), jobs_(jobs) {}

KrWindowBase* WindowHandler::window() const {
    std::lock_guard<std::mutex> guard(lock_);
    return window_;
}

bool WindowHandler::isOpen() const {
    std::lock_guard<std::mutex> guard(lock_);
    // markClosed clears only open_, while detach clears both open_ and window_; either one counts
    // as closed.
    return open_ && window_;
}

void WindowHandler::setResultCode(int code) {
    std::lock_guard<std::mutex> guard(lock_);
    resultCode_ = code;
}

void WindowHandler::setResult(std::string json) {
    std::lock_guard<std::mutex> guard(lock_);
    result_ = std::move(json);
}

int WindowHandler::resultCode() const {
    std::lock_guard<std::mutex> guard(lock_);
    return resultCode_;
}

std::string WindowHandler::result() const {
    std::lock_guard<std::mutex> guard(lock_);
    return result_;
}

// window_ is kept here so that a job queued by onClosedByUser can still reach the window and
// finish the close.
void WindowHandler::markClosed() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
}

void WindowHandler::detach() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
    window_ = nullptr;
}

KrWindowApiPart::KrWindowApiPart(KrApiRoot* root, std::shared_ptr<WindowHandler> handler)
    : KrApiPart(kName, root), handler_(std::move(handler)) {}

CV::HandlerStatus KrWindowApiPart::handle(const CV::RefPtr<CV::ServerRequest>& request) {
    // A null handler is answered like a closed window.
    if (!handler_ || !handler_->isOpen())
        return CV::kStatusNotFound;
    return KrApiPart::handle(request);
}

CV::HandlerStatus KrWindowApiPart::handleGet(const CV::RefPtr<CV::ServerRequest>& request) {
    CV::writeJson(*request->writer(), ModalRecord(handler_->modal()));
    return CV::kStatusHandled;
}

CV::HandlerStatus KrWindowApiPart::handlePost(const CV::RefPtr<CV::ServerRequest>& request) {
    CV::json::Document doc;
    if (!request->readJson(doc) || !doc.IsObject())
        return CV::kStatusBadRequest;
    const auto* code = CV::json::find(doc, "resultCode");
    const auto* result = CV::json::find(doc, "result");
    // Answered with 400 when neither key is present, or when resultCode is present but is not a
    // number. result may be any JSON value, including null.
    if ((!code && !result) || (code && !code->IsNumber()))
        return CV::kStatusBadRequest;
    if (code) {
        // Numbers outside int (or with a fraction) are clamped and truncated, never UB.
        const double d = std::clamp(code->GetDouble(), double(INT_MIN), double(INT_MAX));
        handler_->setResultCode(code->IsInt() ? code->GetInt() : static_cast<int>(d));
    }
    if (result)
        handler_->setResult(CV::json::write(*result));
    return CV::kStatusHandled;
}

CV::HandlerStatus KrWindowApiPart::handleDelete(const CV::RefPtr<CV::ServerRequest>& request) {
    // Answer first: once the window has closed, its root is off the transport and a reply
    // could no longer reach the page.
    request->writer()->finish();
    auto handler = handler_;
    // The part may run on any pool; the window is closed on the UI thread, after this reply.
    auto closeIt = [handler] {
        if (auto* window = handler->window())
            window->close();
    };
    // This follows the same rule as onClosedByUser: without a UI thread, the window closes inside
    // this call.
    if (handler->jobs().hasUiThread())
        handler->jobs().submit(closeIt, CV::kUiPoolName);
    else
        closeIt();
    return CV::kStatusHandled;
}

}  // namespace KR_2_2
