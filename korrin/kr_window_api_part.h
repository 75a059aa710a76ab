// WindowHandler: what a window shares with its page's "kr_window" part: the window (until it
// is destroyed), whether it is still open, its modal flag and the dialog result the page
// stored. KrWindowApiPart: the "kr_window" part of the window's view (GET the modal flag, POST
// a dialog result, DELETE to close); once the window has closed every method answers 404.
//
// Ownership: the window and the part share the handler (std::shared_ptr); the window clears it
// when it closes and when it goes, so the part never reaches a window that is gone. The part is
// owned by the view's API root. Threads: the handler may be used from any thread (its lock
// guards every member); the window it returns may only be used on the UI thread, where the
// part sends its close job ("pool.ui" of the window's job manager).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "korrin/kr_api_part.h"

namespace CV {
class JobManager;
}

namespace KR_2_2 {

class KrWindowBase;

class WindowHandler {
  public:
    WindowHandler(KrWindowBase* window, bool modal, CV::JobManager& jobs);

    // The window, or null once it is destroyed. Use the result on the UI thread only.
    KrWindowBase* window() const;
    // False once the window has closed (or is destroyed).
    bool isOpen() const;
    bool modal() const { return modal_; }
    CV::JobManager& jobs() const { return jobs_; }

    void setResultCode(int code);
    // The result as JSON text.
    void setResult(std::string json);
    int resultCode() const;
    std::string result() const;

    void markClosed();
    void detach();

  private:
    mutable std::mutex lock_;  // guards window_, open_, resultCode_ and result_
    KrWindowBase* window_;     // not owned; null once the window is destroyed
    bool open_ = true;
    const bool modal_;
    CV::JobManager& jobs_;
    int resultCode_ = 0;
    std::string result_ = "null";
};

class KrWindowApiPart : public KrApiPart {
  public:
    static constexpr const char* kName = "kr_window";

    KrWindowApiPart(KrApiRoot* root, std::shared_ptr<WindowHandler> handler);

    // 404 for every method once the window has closed; else routed by method.
    CV::HandlerStatus handle(const CV::RefPtr<CV::ServerRequest>& request) override;
    // {"modal": bool}
    CV::HandlerStatus handleGet(const CV::RefPtr<CV::ServerRequest>& request) override;
    // {"resultCode": number, "result": value}, either or both; 400 for anything else.
    CV::HandlerStatus handlePost(const CV::RefPtr<CV::ServerRequest>& request) override;
    // Closes the window (on the UI thread, after this answer).
    CV::HandlerStatus handleDelete(const CV::RefPtr<CV::ServerRequest>& request) override;

    const std::shared_ptr<WindowHandler>& handler() const { return handler_; }

  private:
    std::shared_ptr<WindowHandler> handler_;
};

}  // namespace KR_2_2
