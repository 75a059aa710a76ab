// KrWindow: a top-level window that hosts one view (KrView) and gives its page a small window
// API (the "kr_window" part: modal flag, dialog result, closing). KrWindowBase holds what every
// platform shares: the view, the close sequence (delegate, then the page's can_close), the
// part's shared WindowHandler and the delegate events; KrWindowChromium (kr_window_chromium.h)
// places and shows the window through the view's adapter. KrWindowDelegate hears about the
// window's life. WinWindowState is the record of a window's size and show state.
//
// Ownership: the application owns its windows (std::unique_ptr from KrWindow::create); a
// window owns its view until it closes; the delegate is not owned and must outlive the window.
// The owner may delete a window in windowDestroyed (the last call a window makes about its
// closing) or any time later, never inside the other delegate calls. Threads: made, used and
// destroyed on the UI thread ("pool.ui" of the view's job manager); delegate calls and the
// close promise's results arrive there. The "kr_window" part may be called on any pool: it
// reads the WindowHandler under its lock and re-submits window work to "pool.ui".
#pragma once

#include <memory>
#include <string>

#include "foundation/json.h"
#include "foundation/promise.h"
#include "foundation/ref_ptr.h"
#include "foundation/serializable.h"
#include "korrin/kr_view.h"
#include "korrin/kr_view_adapter.h"

namespace CV {
class LoggingComponent;
}

namespace KR_2_2 {

class KrWindow;
class KrWindowApiPart;
class WindowHandler;

class KrWindowDelegate {
  public:
    virtual ~KrWindowDelegate() = default;
    // The window closed: its view is released and the page is gone.
    virtual void windowClosed(KrWindow* /*window*/) {}
    // Follows windowClosed; the owner may delete the window now.
    virtual void windowDestroyed(KrWindow* /*window*/) {}
    // A close was requested (with params, e.g. a reason): settle reply with true to go on
    // (the page is asked next) or false to keep the window open; a rejection keeps it open.
    // The reply may be settled later and on any thread.
    virtual void windowCloseRequested(KrWindow* /*window*/, CV::RefPtr<CV::Promise<bool>> reply,
                                      const CV::json::Value& /*params*/) {
        reply->resolve(true);
    }
    // The window's new size in pixels.
    virtual void windowResized(KrWindow* /*window*/, int /*width*/, int /*height*/) {}
    // The page gained or lost the input focus.
    virtual void windowFocused(KrWindow* /*window*/) {}
    virtual void windowBlurred(KrWindow* /*window*/) {}
};

// A window's size and show state, kept between runs. zoomState: 0 normal, 1 minimized,
// 2 maximized, 3 full screen.
class WinWindowState : public CV::Serializable, public CV::Deserializable {
  public:
    double width = 0;
    double height = 0;
    double zoomState = 0;

    bool serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const override;
    bool deserialize(const CV::json::Value& obj) override;

    static double zoomOf(KrShowState state);
    static KrShowState showStateOf(double zoomState);
};

class KrWindow {
  public:
    static constexpr const char* kLogChannel = "KrWindow";

    struct Config {
        std::string title;
        std::string id;
        bool modal = false;
        KrView::Config view;
        KrWindowDelegate* delegate = nullptr;  // not owned
    };

    enum class State { kCreated, kShown, kCloseRequested, kClosed };

    // The platform's window (KrWindowChromium here). Throws what the view throws
    // ("Invalid Kr Configuration", ...).
    static std::unique_ptr<KrWindow> create(Config config);

    virtual ~KrWindow() = default;

    virtual const std::string& id() const = 0;
    virtual const std::string& title() const = 0;
    virtual bool isModal() const = 0;
    virtual State state() const = 0;
    // The hosted view; null once the window has closed.
    virtual KrView* view() const = 0;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void setBounds(const KrBounds& bounds) = 0;
    virtual KrBounds bounds() const = 0;
    virtual void setShowState(KrShowState state) = 0;
    virtual KrShowState showState() const = 0;
    // Brings the window forward, restoring it when minimized.
    virtual void bringToFront() = 0;
    // The native window id; 0 while there is none.
    virtual std::uint64_t nativeHandle() const = 0;
    virtual WinWindowState windowState() const = 0;
    virtual void applyWindowState(const WinWindowState& state) = 0;

    // Asks the delegate, then the page (can_close); resolved with true once the window has
    // closed, with false when either declined (the window stays open). A request while one
    // is pending gets the pending one's promise; on a closed window, true at once.
    virtual CV::RefPtr<CV::Promise<bool>> requestClose(const CV::json::Value& params) = 0;
    // Closes without asking anyone.
    virtual void close() = 0;

    // The dialog result the page stored through "kr_window" (0 and "null" until then).
    virtual int dialogResultCode() const = 0;
    virtual std::string dialogResult() const = 0;
};

class KrWindowBase : public KrWindow, public KrViewAdapterListener {
  public:
    explicit KrWindowBase(Config config);
    ~KrWindowBase() override;

    const std::string& id() const override { return config_.id; }
    const std::string& title() const override { return config_.title; }
    bool isModal() const override { return config_.modal; }
    State state() const override { return state_; }
    KrView* view() const override { return view_.get(); }

    CV::RefPtr<CV::Promise<bool>> requestClose(const CV::json::Value& params) override;
    void close() override;

    int dialogResultCode() const override;
    std::string dialogResult() const override;

    const std::shared_ptr<WindowHandler>& handler() const { return handler_; }
    KrWindowDelegate* delegate() const { return config_.delegate; }

    // The view's adapter events.
    void onControlFocus(bool focused) override;
    void onResized(int width, int height) override;
    void onClosedByUser() override;

  protected:
    // Shown state for the close sequence; the platform's show() calls it.
    void markShown();
    CV::JobManager& jobs() const { return *jobs_; }

  private:
    using Context = std::shared_ptr<CV::json::Document>;

    // Runs fn with this window on the UI thread, if the window still exists then.
    void onUi(std::function<void(KrWindowBase&)> fn) const;
    void askPage(const Context& params);
    void declineClose(const std::string& who);
    // Releases the view (its root leaves the transport) and tells the delegate.
    void finishClose(bool closeWebView);

    Config config_;
    CV::JobManager* jobs_;
    CV::LoggingComponent* log_;
    std::unique_ptr<KrView> view_;
    std::shared_ptr<WindowHandler> handler_;
    State state_ = State::kCreated;
    State stateBeforeClose_ = State::kCreated;
    CV::RefPtr<CV::Promise<bool>> pendingClose_;
};

}  // namespace KR_2_2
