// KR_2_2::NativeViewHost: the main window's host of further views (the "viewhost" resource's
// hosted windows, and the sign-in view). This platform has no child window of another
// process's window to host, so a hosted window is a further page target of the main view's
// Chromium in a window of its own, kept over the main window at its placement (the main
// window's bounds plus the placement in view coordinates) and placed again whenever the
// browser reports the main window moved or resized. A hosted window is created by its first
// placement; with a display it shows an empty page until a view is hosted in it, without
// one (headless) it is only a record. A hosted view (createHostedView) opens a URL in the
// window, in a browser context of its own when asked (a cookie store apart from the main
// page's); its page is a guest of the controller: never allowed the bridge or the API.
//
// Ownership: shared (the "viewhost" resource holds it; the application may too); it holds
// the controller weakly, so it outlives the main view safely and then only keeps records.
// Threads: made and used on the UI thread only ("pool.ui"); the controller's callbacks
// arrive there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/promise.h"
#include "foundation/ref_ptr.h"
#include "korrin/kr_view_adapter.h"
#include "resources/native_view_host_resource.h"

namespace KR_2_2 {

class KrChromiumController;
class KrView;

class NativeViewHost : public CV::ViewHost, public std::enable_shared_from_this<NativeViewHost> {
  public:
    static constexpr const char* kBlankUrl = "about:blank";

    struct HostedWindow {
        std::string identifier;
        CV::HostedWindowPlacement placement;
        std::string url;               // the hosted view's address; empty for an empty window
        std::string targetId;          // the page target, while there is one
        std::string browserContextId;  // its own cookie store, when it has one
        std::uint64_t windowId = 0;    // its browser window, once known
    };

    struct HostedViewOptions {
        // A browser context of its own: cookies and storage apart from the main page's (kept
        // in memory for the run).
        bool ownCookieStore = true;
        // Cookies to put into that store before the page opens: the JSON text of an array of
        // cookie records as hostedViewCookies gives them (how a view keeps its sign-in
        // across runs).
        std::string cookies;
    };
    // Takes a link the browser does not handle that the hosted view's page navigates or is
    // redirected to; true when it took it (otherwise it goes to the desktop when its scheme
    // may). Links of hosted views without a handler never leave the browser.
    using LinkHandler = std::function<bool(const std::string& url)>;

    // The host of a view: over its Chromium controller, or records only for a view whose
    // adapter is no Chromium one.
    static std::shared_ptr<NativeViewHost> create(KrView& mainView);
    static std::shared_ptr<NativeViewHost> create(std::weak_ptr<KrChromiumController> controller);
    ~NativeViewHost() override;
    NativeViewHost(const NativeViewHost&) = delete;
    NativeViewHost& operator=(const NativeViewHost&) = delete;

    // The "viewhost" resource's request: creates the hosted window or places it.
    void placeHostedWindow(const std::string& identifier,
                           const CV::HostedWindowPlacement& placement) override;

    // Opens url in the hosted window `identifier` (created with the main view's whole area
    // when it has no placement yet), replacing what it showed. Resolved with the page's
    // target id once its window is placed; rejected with the browser's reason, "No webview
    // loaded", or "Hosted view closed" when closeHostedView came first.
    CV::RefPtr<CV::Promise<std::string>> createHostedView(const std::string& identifier,
                                                          const std::string& url,
                                                          HostedViewOptions options);
    // Closes the hosted view's page (and its browser context); the window's record stays.
    void closeHostedView(const std::string& identifier);
    // Navigates the hosted view's page (nothing when it has none).
    void navigateHostedView(const std::string& identifier, const std::string& url);
    // The persistent cookies of the hosted view's own cookie store (JSON array text);
    // rejected when it has none.
    CV::RefPtr<CV::Promise<std::string>> hostedViewCookies(const std::string& identifier);
    // Links of the hosted window's pages go to handler first (null: none). The handler runs on
    // the UI thread and stays with the record across page changes.
    void setLinkHandler(const std::string& identifier, LinkHandler handler);
    // Closes every page and forgets every record.
    void closeAll();

    std::optional<HostedWindow> hostedWindow(const std::string& identifier) const;
    std::vector<std::string> identifiers() const;
    // Whether hosted windows get windows of their own (a browser with a display).
    bool showsWindows() const;
    // Where a placement lies on the screen: the main window's position plus the placement.
    KrBounds screenBounds(const CV::HostedWindowPlacement& placement) const;

  private:
    struct Record : HostedWindow {
        std::uint64_t generation = 0;  // changes when its page is replaced or closed
        bool opening = false;          // a page is being created
        LinkHandler linkHandler;
    };

    explicit NativeViewHost(std::weak_ptr<KrChromiumController> controller);
    void watch();
    void openPage(Record& record, const std::string& url, const HostedViewOptions& options,
                  const CV::RefPtr<CV::Promise<std::string>>& promise);
    KrGuestLink takeLink(const std::string& targetId, const std::string& url);
    void releasePage(Record& record);
    void apply(const Record& record);
    void onMainMoved();
    void onTargetGone(const std::string& targetId);

    std::weak_ptr<KrChromiumController> controller_;
    int observerId_ = 0;
    std::map<std::string, Record> records_;
};

}  // namespace KR_2_2
